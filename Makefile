# Set-up and test entry points. `make test` and `make demo` install whatever is
# missing (system packages, the .venv with CPython 3.9, the package) and then run.

SHELL := /bin/bash
# A PYTHON setting wins; then pyenv's 3.9.18 where pyenv has it; then python3.9 on PATH.
PYTHON ?= $(shell PYENV_VERSION=3.9.18 pyenv which python 2>/dev/null || command -v python3.9)
VENV := .venv
VPY := $(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

ENGINE_SOURCES := $(wildcard core/*.h core/*.cpp layers/*.h layers/*.cpp module/*.h module/*.cpp module/*.map) CMakeLists.txt pyproject.toml
CPP_TEST_SOURCES := $(wildcard tests/cpp/*.cpp tests/cpp/*.h) tests/cpp/CMakeLists.txt
CPP_BUILD := build/cpp-tests
JOBS ?= $(shell nproc)

.PHONY: test test-cpp test-python demo install clean

test: test-cpp test-python

$(VENV)/.system-packages: tools/ensure_system_packages.sh
	bash tools/ensure_system_packages.sh
	@mkdir -p $(VENV) && touch $@

$(VENV)/.requirements: $(VENV)/.system-packages requirements-dev.txt
	@if [ -z "$(PYTHON)" ]; then echo "CPython 3.9 not found: install python3.9 or set PYTHON=/path/to/python3.9" >&2; exit 1; fi
	@[ -x $(VPY) ] || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	@touch $@

$(VENV)/.installed: $(VENV)/.requirements $(ENGINE_SOURCES)
	@mkdir -p build
	flock build/.install.lock $(VPY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

install: $(VENV)/.installed

test-cpp: $(VENV)/.requirements $(ENGINE_SOURCES) $(CPP_TEST_SOURCES)
	@mkdir -p build
	flock build/.cpp-tests.lock cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIX_BUILD_MODULE=OFF -DVORNIX_BUILD_TESTS=ON > /dev/null
	flock build/.cpp-tests.lock cmake --build $(CPP_BUILD) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

test-python: $(VENV)/.installed
	$(VPY) -m pytest -q

$(VENV)/.examples: $(VENV)/.requirements
	$(VPY) -m pip install -q "scikit-learn>=1.0,<1.7"
	@touch $@

demo: $(VENV)/.installed $(VENV)/.examples
	$(VPY) examples/digits.py

clean:
	rm -rf build $(VENV)

# Further targets (benchmarks, reliability runs, wheels) live beside this file.
-include mk/*.mk
