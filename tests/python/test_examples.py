"""The example scripts run as documented and print what they promise."""
import pathlib
import re
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name):
    result = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_sweep_prints_one_row_per_grid_point_and_marks_the_best():
    rows = [line for line in run_example("sweep.py").splitlines() if re.match(r"\s*[\d.]+\s+\d+\s+[\d.]+", line)]
    assert len(rows) == 4 * 3
    best = [row for row in rows if row.endswith("<- best")]
    assert len(best) == 1
    scores = [float(row.split()[2]) for row in rows]
    assert float(best[0].split()[2]) == min(scores)


def test_regression_fits_close_to_the_noise_floor():
    last = run_example("regression.py").splitlines()[-1]
    mse, floor = map(float, re.match(r"Test MSE: ([\d.]+) \(noise floor: ([\d.]+)\)", last).groups())
    assert mse < 1.5 * floor
