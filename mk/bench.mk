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

# `make test` runs the smoke pass (and, in reliability.mk, the PyTorch agreement
# tests) only where a CPython 3.11 exists to hold PyTorch's CPU build.
PYTHON311 ?= $(shell PYENV_VERSION=3.11.7 pyenv which python 2>/dev/null || command -v python3.11)
export PYTHON311
ifneq ($(PYTHON311),)
test: bench-smoke
else
test:
	@echo "CPython 3.11 not found: the benchmark smoke run and the PyTorch agreement tests are skipped (set PYTHON311 to run them)."
endif
