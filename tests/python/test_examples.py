"""The example scripts run as documented and print what they promise."""
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name):
    result = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_sweep_prints_one_row_per_grid_point_and_marks_the_best():
    lines = run_example("sweep.py").splitlines()
    rows = [line for line in lines if re.match(r"\s*[\d.]+\s+\d+\s+[\d.]+", line)]
    assert len(rows) == 4 * 3
    best = [row for row in rows if row.endswith("<- best")]
    assert len(best) == 1
    scores = [float(row.split()[2]) for row in rows]
    assert float(best[0].split()[2]) == min(scores)
    # The best worker's model came back and is scored on held-out rows.
    held_out = re.fullmatch(r"held-out MSE of the best model \(learning rate ([\d.]+), hidden (\d+)\): ([\d.]+)",
                            lines[-1])
    assert held_out, lines[-1]
    assert held_out.group(1, 2) == tuple(best[0].split()[:2])
    assert float(held_out.group(3)) < 2 * min(scores)


def test_regression_fits_close_to_the_noise_floor():
    last = run_example("regression.py").splitlines()[-1]
    mse, floor = map(float, re.match(r"Test MSE: ([\d.]+) \(noise floor: ([\d.]+)\)", last).groups())
    assert mse < 1.5 * floor


def test_digits_demo_shows_the_core_its_estimator_and_scikit_learn_side_by_side():
    pytest.importorskip("sklearn", reason='the demo needs scikit-learn: pip install "vornix_core[sklearn]"')
    lines = run_example("digits.py").splitlines()
    rows = {match[1]: float(match[2]) for match in
            (re.fullmatch(r"(vornix_core|vornix\.sklearn|scikit-learn)\s+([\d.]+)\s+[\d.]+s", line) for line in lines)
            if match}
    assert list(rows) == ["vornix_core", "vornix.sklearn", "scikit-learn"]
    assert all(accuracy > 0.93 for accuracy in rows.values()), rows
    # The estimator is the core's training with scikit-learn's stopping rule: the same network, nearly the same score.
    assert abs(rows["vornix.sklearn"] - rows["vornix_core"]) <= 0.03, rows
