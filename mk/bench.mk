# Benchmarks against PyTorch, scikit-learn and plain NumPy, run in .venv311
# (CPython 3.11, where PyTorch's CPU build exists) with the engine built from
# this tree; see benchmarks/README.md.
#
#   make venv311       .venv311 with the engine, torch, scikit-learn, matplotlib
#   make bench         the full suite (minutes): benchmarks/results.md, throughput.png
#   make bench-smoke   every configuration and figure once on tiny data, nothing
#                      timed for long; writes under build/bench-smoke

.PHONY: venv311 bench bench-smoke

venv311:
	bash tools/ensure_venv311.sh

bench: venv311
	.venv311/bin/python benchmarks/run.py

bench-smoke: venv311
	.venv311/bin/python benchmarks/run.py --smoke --out build/bench-smoke

test: bench-smoke
