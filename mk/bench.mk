# Benchmarks against PyTorch, scikit-learn and plain NumPy, run in .venv311
# (CPython 3.11, where PyTorch's CPU build exists) with the engine built from
# this tree. `make bench` writes benchmarks/results.md and throughput.png;
# `make bench-smoke` runs every configuration once, without timing anything.

.PHONY: venv311 bench bench-smoke

venv311:
	bash tools/ensure_venv311.sh
