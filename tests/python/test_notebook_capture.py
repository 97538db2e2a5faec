"""The notebook recipe of docs/progress.md, run in a real Jupyter kernel.

ipykernel forwards descriptor 1 to the notebook from a thread of its own, late
and in pieces; the documented capture must give the progress lines whole, in
order and before the cell's next print, every time.
"""
import re
from pathlib import Path

DOC = (Path(__file__).resolve().parents[2] / "docs" / "progress.md").read_text()
RECIPE = [block for block in re.findall(r"```python\n(.*?)```", DOC, re.S) if "def fit_capturing_progress" in block]

CELL = """
import numpy as np
import vornix_core as vc
vc.set_seed(0)
model = vc.Model()
model.add(vc.DenseLayer(2, 1))
model.compile(vc.SGD(0.05), vc.MSELoss())
X = np.linspace(-1, 1, 16, dtype=np.float32).reshape(8, 2)
lines = fit_capturing_progress(model, X, X[:, :1] * 3, epochs=5, batch_size=4, tol=-1.0)
print("\\n".join(lines))
print("after fit")
"""

CLIENT = """
import os
import subprocess
import sys
os.environ["JUPYTER_PLATFORM_DIRS"] = "1"
from jupyter_client.manager import start_new_kernel

recipe, cell, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
# The kernel also echoes descriptor 1 to its own standard output: not ours.
manager, client = start_new_kernel(kernel_name="python3", extra_arguments=["--HistoryManager.enabled=False"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    client.execute_interactive(recipe, timeout=60)
    for _ in range(runs):
        pieces = []

        def collect(message):
            if message["msg_type"] == "stream" and message["content"]["name"] == "stdout":
                pieces.append(message["content"]["text"])
            elif message["msg_type"] == "error":
                pieces.append("\\n".join(message["content"]["traceback"]))

        client.execute_interactive(cell, timeout=60, output_hook=collect)
        print(repr("".join(pieces)))
finally:
    client.stop_channels()
    manager.shutdown_kernel(now=True)
"""


def test_capture_recipe_shows_every_line_in_order_in_a_notebook(run_python, progress_of):
    assert len(RECIPE) == 1, "docs/progress.md lost its fit_capturing_progress recipe"
    # The recipe block ends with an example call on names of its own; only the definition is needed.
    definition = RECIPE[0].split("\n\n\nlines = ")[0]
    runs = run_python(CLIENT, definition, CELL, 6).splitlines()
    assert len(runs) == 6
    for run in runs:
        text = eval(run)  # the repr printed above
        assert text.endswith("after fit\n"), text
        assert [epoch for epoch, _ in progress_of(text[: -len("after fit\n")])] == [0, 1, 2, 3, 4]
