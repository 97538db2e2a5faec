# Set-up, tests, benchmarks, reliability runs and release artefacts of vornix_core.
# Every target installs whatever it is missing (Debian packages, the venvs, the
# package built from this tree) and then runs; `make help` lists them.
#
# Stamps: each set-up step leaves an empty file (.venv/.requirements,
# .venv/.installed, ...) inside what it set up, and make compares its time with
# that of the step's inputs, so a second run redoes only what changed and
# `make clean` takes the stamps with the rest.

SHELL := /bin/bash
.DEFAULT_GOAL := test
JOBS ?= $(shell nproc)

# ---------------------------------------------------------------- interpreters
# CPython 3.9 builds and tests the package; CPython 3.11 holds PyTorch's CPU
# build for the agreement tests and the benchmarks. Each is pyenv's newest of
# that minor version where pyenv has one, else pythonX.Y on PATH. A PYTHON or
# PYTHON311 setting (command line or environment) wins.
find_python = $(firstword $(shell PYENV_VERSION=$(1) pyenv which python 2>/dev/null) \
	$(shell command -v python$(1) 2>/dev/null))
ifeq ($(origin PYTHON),undefined)
PYTHON := $(call find_python,3.9)
endif
ifeq ($(origin PYTHON311),undefined)
PYTHON311 := $(call find_python,3.11)
endif
export PYTHON PYTHON311

VENV := .venv
VPY := $(VENV)/bin/python
VENV311 := .venv311
VPY311 := $(VENV311)/bin/python
# cmake and ninja are not taken from the system: they are pip packages (the
# build-tools group of pyproject.toml) installed into .venv, and .venv/bin goes
# first on PATH so that every cmake, ctest and ninja below is that one.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

# CI builds with warnings as errors: `make test WERROR=ON`, as .ci/run does.
WERROR ?= OFF
PIP_BUILD := --no-build-isolation --no-deps -Ccmake.define.VORNIX_WERROR=$(WERROR)

# Every version pin is in pyproject.toml; this installs the named requirement
# groups of it (tools/requirements.py says which names there are) into the
# venv whose python is $(1).
install_groups = $(1) -m pip install -q -r <($(1) tools/requirements.py $(2))

# ---------------------------------------------------------------- sources
# What the package is built from: a change to any of these rebuilds every
# installed copy (.venv, .venv311, the sanitizer venvs, the wheel).
ENGINE_SOURCES := $(wildcard $(foreach d,runtime kernels core layers,$(d)/*.h $(d)/*.cpp))
PACKAGE_SOURCES := $(ENGINE_SOURCES) $(wildcard $(foreach d,module module/casters module/python_runtime loader,$(d)/*.h $(d)/*.cpp)) \
	module/exports.map CMakeLists.txt cmake/vornix_libraries.cmake pyproject.toml vornix_core-stubs/__init__.pyi \
	$(shell find python/vornix -name '*.py' -o -name py.typed)

# ---------------------------------------------------------------- make test
# The 3.11 runs need a CPython 3.11; without one they are left out and the run says so.
ifneq ($(PYTHON311),)
TESTS_311 := test-torch-agreement bench-smoke
INSTALLS_311 := $(VENV311)/.installed
else
TESTS_311 := no-python311
endif

.PHONY: help test test-cpp test-python no-python311 install demo clean format format-check

# The package is built into each venv first, one build after another, since
# each compiles on every core; then the test runs go side by side, none of
# them timed, each one's output shown whole as it ends.
test: ## every C++ and Python test, the PyTorch agreement and the benchmark smoke pass
	@$(MAKE) -s --no-print-directory $(VENV)/.installed $(INSTALLS_311)
	@$(MAKE) --no-print-directory -j 4 --output-sync=target test-cpp test-python $(TESTS_311)

help: ## this list
	@awk -F ':.*## ' '/^[a-z0-9-]+:.*## / { printf "  make %-22s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

no-python311:
	@echo "CPython 3.11 not found: the PyTorch agreement tests and the benchmark smoke pass are skipped (set PYTHON311 to run them)."

# ---------------------------------------------------------------- .venv (CPython 3.9)
build/.system-packages: tools/ensure_system_packages.sh
	@bash tools/ensure_system_packages.sh
	@mkdir -p build && touch $@

# QEMU's user-mode emulator runs the module on a processor without AVX (the
# wheels' levels, and a build for this CPU, which must die there).
build/.qemu-user: tools/ensure_system_packages.sh
	@bash tools/ensure_system_packages.sh qemu-user
	@mkdir -p build && touch $@

$(VENV)/.requirements: build/.system-packages pyproject.toml tools/requirements.py
	@if [ -z "$(PYTHON)" ]; then echo "CPython 3.9 not found: install python3.9 or set PYTHON=/path/to/python3.9" >&2; exit 1; fi
	@if [ -x $(VPY) ]; then echo "updating $(VENV) to the requirements of pyproject.toml"; \
		else echo "setting up $(VENV): CPython 3.9 with the build and test tools (once)"; fi
	@[ -x $(VPY) ] || $(PYTHON) -m venv $(VENV)
	@$(VPY) -m pip install -q --upgrade pip
	@$(call install_groups,$(VPY),build-system build-tools dependencies test typecheck)
	@touch $@

# One requirement group of pyproject.toml more in .venv: .venv/.group-fuzz, ...
$(VENV)/.group-%: $(VENV)/.requirements
	@echo "installing the $* requirements into $(VENV)"
	@$(call install_groups,$(VPY),$*)
	@touch $@

# Without build isolation, so that a rebuild recompiles only what changed in build/.
$(VENV)/.installed: $(VENV)/.requirements $(PACKAGE_SOURCES)
	@echo "building vornix_core and installing it into $(VENV) (about a minute the first time)"
	@mkdir -p build
	@flock build/.install.lock $(VPY) -m pip install -q $(PIP_BUILD) .
	@touch $@

install: $(VENV)/.installed ## build the package from this tree into .venv

# ---------------------------------------------------------------- tests
CPP_BUILD := build/cpp-tests

test-cpp: $(VENV)/.requirements ## the GoogleTest suite through CTest
	@echo "building and running the C++ tests"
	@mkdir -p build
	@flock build/.cpp-tests.lock cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DVORNIX_BUILD_MODULE=OFF -DVORNIX_BUILD_TESTS=ON -DVORNIX_WERROR=$(WERROR) > /dev/null
	@flock build/.cpp-tests.lock cmake --build $(CPP_BUILD) -j $(JOBS) -- --quiet
	@ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS) > $(CPP_BUILD)/ctest.log 2>&1 || \
		{ cat $(CPP_BUILD)/ctest.log; exit 1; }
	@grep -h "tests passed" $(CPP_BUILD)/ctest.log

# pytest-xdist spreads the tests over a few processes; each process's engine
# still runs its own OpenMP team, so more would only crowd the cores.
PYTEST_WORKERS ?= 4
PYTEST := -m pytest -q -n $(PYTEST_WORKERS)

test-python: $(VENV)/.installed $(VENV)/.group-sklearn-tests build/.qemu-user ## the pytest suite under CPython 3.9
	@echo "running the Python suite in $(VENV)"
	@$(VPY) $(PYTEST)

# ---------------------------------------------------------------- style
# Every C++ file git knows, in .clang-format's style; the Python files under
# ruff's lint, configured in pyproject.toml.
CXX_FILES = $(shell git ls-files '*.h' '*.cpp' '*.c')

format-check: $(VENV)/.group-lint ## the C++ style (clang-format) and the Python lint (ruff), changing nothing
	@$(VENV)/bin/clang-format --dry-run -Werror $(CXX_FILES)
	@$(VENV)/bin/ruff check -q .
	@echo "format-check: $(words $(CXX_FILES)) C++ files formatted, Python lint clean"

format: $(VENV)/.group-lint ## rewrite the C++ files in .clang-format's style
	$(VENV)/bin/clang-format -i $(CXX_FILES)

demo: $(VENV)/.installed $(VENV)/.group-examples ## train a digit classifier next to scikit-learn's
	$(VPY) examples/digits.py

# ---------------------------------------------------------------- .venv311 (CPython 3.11, PyTorch)
# The engine built from this tree beside the peers it is measured and checked
# against. When torch cannot be installed the venv is made without it (the
# torch columns and tests then say so), until pyproject.toml changes.
$(VENV311)/.requirements: build/.system-packages pyproject.toml tools/requirements.py
	@if [ -z "$(PYTHON311)" ]; then echo "CPython 3.11 not found: install python3.11 or set PYTHON311=/path/to/python3.11" >&2; exit 1; fi
	@if [ -x $(VPY311) ]; then echo "updating $(VENV311) to the requirements of pyproject.toml"; else echo \
		"setting up $(VENV311): CPython 3.11 with $$($(PYTHON311) tools/requirements.py torch) and the benchmark peers (about 1.5 GB, once)"; fi
	@[ -x $(VPY311) ] || $(PYTHON311) -m venv $(VENV311)
	@$(VPY311) -m pip install -q --upgrade pip
	@$(call install_groups,$(VPY311),build-system build-tools dependencies test typecheck examples bench)
	@$(call install_groups,$(VPY311),torch) || \
		echo "warning: torch could not be installed; the torch columns and tests will be skipped" >&2
	@touch $@

$(VENV311)/.installed: $(VENV311)/.requirements $(PACKAGE_SOURCES)
	@echo "building vornix_core and installing it into $(VENV311) (about a minute the first time)"
	@mkdir -p build
	@flock build/.install311.lock $(VPY311) -m pip install -q $(PIP_BUILD) .
	@touch $@

.PHONY: venv311 test-torch-agreement agreement

venv311: $(VENV311)/.installed ## .venv311: the engine, torch, scikit-learn, matplotlib under CPython 3.11

# PyTorch's CPU build exists here only for CPython 3.11, so the agreement runs
# there; under 3.9 the file skips itself and says where it runs.
test-torch-agreement: $(VENV311)/.installed ## the PyTorch agreement tests (in .venv311)
	@echo "running the PyTorch agreement tests in $(VENV311)"
	@$(VPY311) $(PYTEST) -p no:cacheprovider tests/python/test_torch_agreement.py

agreement: test-torch-agreement ## worst distances from PyTorch over every agreement configuration
	$(VPY311) tests/python/test_torch_agreement.py

# ---------------------------------------------------------------- benchmarks
# Against PyTorch, JAX, ONNX Runtime, scikit-learn and plain NumPy, in .venv311; see benchmarks/README.md.
# (Benchmark targets go in this section.)
.PHONY: bench bench-smoke

# The product-backend table measures Debian's OpenMP builds of OpenBLAS and
# BLIS beside the engine's own product (the smoke pass skips what is missing).
build/.bench-backends: tools/ensure_system_packages.sh
	bash tools/ensure_system_packages.sh libopenblas0-openmp libblis4-openmp
	@mkdir -p build && touch $@

# The cp311 wheel of wheelhouse/ for this machine, where `make wheels` left
# one, is measured beside the source build of .venv311, installed as a user
# installs it into a venv of its own that holds nothing else but NumPy;
# without one, the suite says so and skips that table. (Expanded when the
# recipes run, once the release section below has named the wheelhouse.)
BENCH_WHEEL_FOUND = $(firstword $(wildcard $(WHEELHOUSE)/vornix_core-*-cp311-*_$(shell uname -m).whl))
BENCH_WHEEL_VENV := $(VENV311)-wheel
.PHONY: bench-wheel-venv

bench: $(VENV311)/.installed build/.bench-backends bench-wheel-venv ## the full benchmark suite (about 20 minutes): benchmarks/results.md, throughput.png
	$(VPY311) benchmarks/run.py $(if $(BENCH_WHEEL_FOUND),--wheel $(BENCH_WHEEL_FOUND) --wheel-python $(BENCH_WHEEL_VENV)/bin/python)

bench-wheel-venv:
	$(if $(BENCH_WHEEL_FOUND),@$(MAKE) -s --no-print-directory BENCH_WHEEL=$(BENCH_WHEEL_FOUND) $(BENCH_WHEEL_VENV)/.installed)

# Made again whenever the wheel is newer than the venv's copy of it.
$(BENCH_WHEEL_VENV)/.installed: $(BENCH_WHEEL) build/.system-packages pyproject.toml tools/requirements.py
	@echo "installing $(notdir $(BENCH_WHEEL)) into $(BENCH_WHEEL_VENV)"
	@[ -x $(BENCH_WHEEL_VENV)/bin/python ] || $(PYTHON311) -m venv $(BENCH_WHEEL_VENV)
	@$(BENCH_WHEEL_VENV)/bin/python -m pip install -q --upgrade pip
	@$(call install_groups,$(BENCH_WHEEL_VENV)/bin/python,dependencies)
	@$(BENCH_WHEEL_VENV)/bin/python -m pip install -q --no-deps --force-reinstall $(BENCH_WHEEL)
	@touch $@

bench-smoke: $(VENV311)/.installed ## every benchmark figure once on tiny data, into build/bench-smoke
	@echo "running the benchmark smoke pass in $(VENV311)"
	@$(VPY311) benchmarks/run.py --smoke --out build/bench-smoke

# ---------------------------------------------------------------- reliability runs
# Sanitizers, fuzzing, leaks and allocation counts; each prints the figures
# docs/reliability.md quotes, and none is part of `make test`.
.PHONY: gradcheck fuzz fuzz-asan sanitize sanitize-cpp sanitize-python sanitize-thread leaks allocs alloc-hooks

ASAN_VENV := .venv-asan
TSAN_VENV := .venv-tsan
ALLOC_HOOKS := build/alloc_hooks/libvornix_alloc_hooks.so
ASAN_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
TSAN_RUNTIME = $(shell g++ -print-file-name=libtsan.so)
SANITIZER_LOGS := build/sanitizer-logs
# The interpreter is not instrumented, so its own allocations are not tracked:
# leak checking would report CPython's arenas, not the engine. GCC's
# UndefinedBehaviorSanitizer runtime ignores log_path and always writes to
# standard error, so the checked runs keep their standard error in a log (and
# pytest captures only Python's own streams, or a report would be lost with the
# process it ends).
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$(CURDIR)/$(SANITIZER_LOGS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_PYTEST = set -o pipefail; LD_PRELOAD="$(ASAN_RUNTIMES)" $(ASAN_ENV) \
	$(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider --capture=sys

$(ALLOC_HOOKS): tools/alloc_hooks/alloc_hooks.c tools/alloc_hooks/build.sh
	bash tools/alloc_hooks/build.sh $@

alloc-hooks: $(ALLOC_HOOKS) ## the LD_PRELOAD allocation counter and failer

# A sanitized module goes into its own venv and build folder, so the normal
# build in .venv is never replaced by it. RelWithDebInfo keeps the symbols that
# reports need (Release would strip the module); -O1 and -UNDEBUG still win.
define sanitized_venv
$(1)/.installed: build/.system-packages pyproject.toml tools/requirements.py $(PACKAGE_SOURCES)
	@if [ -z "$(PYTHON)" ]; then echo "CPython 3.9 not found: install python3.9 or set PYTHON=/path/to/python3.9" >&2; exit 1; fi
	@echo "building vornix_core with the $(2) sanitizer into $(1)"
	@[ -x $(1)/bin/python ] || $(PYTHON) -m venv $(1)
	$(1)/bin/python -m pip install -q --upgrade pip
	$(call install_groups,$(1)/bin/python,build-system build-tools dependencies test typecheck fuzz)
	@mkdir -p build
	flock build/.install-$(2).lock $(1)/bin/python -m pip install -q $(PIP_BUILD) \
		-Cbuild-dir=build/$(2)-module -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VORNIX_SANITIZE=$(2) .
	@touch $$@
endef
$(eval $(call sanitized_venv,$(ASAN_VENV),address))
$(eval $(call sanitized_venv,$(TSAN_VENV),thread))

gradcheck: $(VENV)/.installed ## worst gradient-check error over the random networks
	$(VPY) tests/python/test_gradcheck.py

fuzz: $(VENV)/.installed $(VENV)/.group-fuzz ## hypothesis over the Python surface (>= 6,000 cases)
	$(VPY) -m pytest -q -p no:cacheprovider tests/fuzz

# Every part runs even when an earlier one fails, so the count covers them all.
sanitize: ## sanitize-cpp, sanitize-python, fuzz-asan, sanitize-thread; counts reports with engine frames
	@rm -rf $(SANITIZER_LOGS)
	@status=0; $(MAKE) --no-print-directory -k sanitize-cpp sanitize-python fuzz-asan sanitize-thread || status=$$?; \
		bash tests/leaks/count_sanitizer_reports.sh $(SANITIZER_LOGS) && exit $$status

sanitize-cpp: $(VENV)/.requirements ## the C++ suite under ASan+UBSan
	@mkdir -p $(SANITIZER_LOGS)
	flock build/.asan-cpp.lock cmake -S . -B build/asan-cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVORNIX_SANITIZE=address -DVORNIX_BUILD_MODULE=OFF -DVORNIX_BUILD_TESTS=ON -DVORNIX_WERROR=$(WERROR) > /dev/null
	flock build/.asan-cpp.lock cmake --build build/asan-cpp -j $(JOBS)
	set -o pipefail; $(ASAN_ENV) ctest --test-dir build/asan-cpp --output-on-failure -j $(JOBS) 2>&1 | \
		tee $(SANITIZER_LOGS)/stderr-cpp.log

sanitize-python: $(ASAN_VENV)/.installed $(ALLOC_HOOKS) ## the Python suite under ASan+UBSan
	@mkdir -p $(SANITIZER_LOGS)
	$(ASAN_PYTEST) tests/python 2> >(tee $(SANITIZER_LOGS)/stderr-python.log >&2)

fuzz-asan: $(ASAN_VENV)/.installed ## the fuzz cases under ASan+UBSan
	@mkdir -p $(SANITIZER_LOGS)
	$(ASAN_PYTEST) tests/fuzz 2> >(tee $(SANITIZER_LOGS)/stderr-fuzz.log >&2)

# libgomp is not built with TSan, so its barriers are invisible to it and every
# parallel product would be reported: with one OpenMP thread the products run on
# the calling thread. The interpreter's lock is seen through the pthread calls
# TSan intercepts, so no suppression is needed.
TSAN_PYTEST = OMP_NUM_THREADS=1 LD_PRELOAD="$(TSAN_RUNTIME)" \
	TSAN_OPTIONS=halt_on_error=1:suppressions=$(CURDIR)/tests/leaks/tsan.supp:log_path=$(CURDIR)/$(SANITIZER_LOGS)/tsan \
	$(TSAN_VENV)/bin/python -m pytest -q -p no:cacheprovider

sanitize-thread: $(TSAN_VENV)/.installed ## the concurrency tests and the threads fuzz cases under TSan
	@mkdir -p $(SANITIZER_LOGS)
	$(TSAN_PYTEST) tests/python/test_concurrency.py
	$(TSAN_PYTEST) tests/fuzz/test_trees_and_threads.py -k threads_sharing

leaks: $(VENV)/.installed ## valgrind over 1,000 cycles, RSS growth 1,000 -> 10,000
	bash tests/leaks/run_leaks.sh $(VPY)

# The engine is counted with the default OpenMP team and with one thread: a
# product cut into tiles packs each thread's operands in that thread's slice of
# the Graph's packing space, and the two counts show that neither way allocates.
allocs: $(VENV)/.installed $(VENV311)/.installed $(ALLOC_HOOKS) ## heap allocations per fit as a + b*epochs + c*batches
	LD_PRELOAD=$(CURDIR)/$(ALLOC_HOOKS) $(VPY) tools/alloc_hooks/count_fit_allocations.py
	OMP_NUM_THREADS=1 LD_PRELOAD=$(CURDIR)/$(ALLOC_HOOKS) $(VPY) tools/alloc_hooks/count_fit_allocations.py
	LD_PRELOAD=$(CURDIR)/$(ALLOC_HOOKS) $(VPY311) tools/alloc_hooks/count_fit_allocations.py --torch

# ---------------------------------------------------------------- release
# The sdist, and from it one manylinux wheel per CPython of X86_WHEEL_PYTHONS
# for x86-64 and of ARM_WHEEL_PYTHONS for aarch64, then the test suite run
# against them as users install them. Every wheel is compiled and linked in a
# Debian 11 root (glibc 2.31, GCC 10) that tools/bullseye_root.sh makes once
# under build/ with debootstrap (as root), and repaired there by auditwheel; the
# aarch64 ones are cross-compiled there against Debian 11's arm64 packages.
# tools/build_wheels.sh says how the CPythons, which do not run inside that
# root, build there. CPythons that pyenv lacks here, and every arm64 one, are
# Debian's own, unpacked under build/debian (tools/debian_python.sh).
# `make test-wheels X86_WHEEL_PYTHONS="3.9 3.13" ARM_WHEEL_PYTHONS=3.11` builds
# and tests only those three.
.PHONY: wheels test-wheels test-pip-route wheel test-wheel

WHEELHOUSE := wheelhouse
BULLSEYE_ROOT := build/bullseye-root
WHEEL_PYTHONS ?= 3.9 3.10 3.11 3.12 3.13 3.14 3.15
X86_WHEEL_PYTHONS ?= $(WHEEL_PYTHONS)
# Only those that Debian packages for arm64, to build against and test on: it
# has no CPython 3.10 or 3.12 for arm64 (the cibuildwheel table builds those on
# an ARM machine).
ARM_WHEEL_PYTHONS ?= $(filter $(shell bash tools/debian_python.sh --list aarch64),$(WHEEL_PYTHONS))
# The newest glibc a wheel may ask for: RHEL 8's (tools/glibc_2_28_pow.h says
# how a build on glibc 2.31 gets there).
WHEEL_GLIBC_FLOOR := 2.28
# An x86-64 interpreter of each version, run here: pyenv's (or pythonX.Y on
# PATH), else Debian's, unpacked (tools/debian_python.sh makes it when the
# recipe runs). It is the build front end of that version's wheels for both
# architectures, and tests the x86-64 one.
x86_interpreter = $(or $(call find_python,$(1)),$(if $(filter $(1),$(shell bash tools/debian_python.sh --list x86_64)),\
	$$(bash tools/debian_python.sh x86_64 $(1)),$(error CPython $(1) not found for the wheels: install it, or leave it out of WHEEL_PYTHONS)))
X86_INTERPRETERS = $(foreach v,$(X86_WHEEL_PYTHONS),$(call x86_interpreter,$(v)))
ARM_FRONT_ENDS = $(foreach v,$(ARM_WHEEL_PYTHONS),$(call x86_interpreter,$(v)))
ARM_INTERPRETERS = $(foreach v,$(ARM_WHEEL_PYTHONS),$$(bash tools/debian_python.sh aarch64 $(v)))
LEVEL_INTERPRETERS = $(foreach v,$(X86_WHEEL_PYTHONS),$(call find_python,$(v)))
# The stamp names the interpreters, so other lists build again.
WHEELS_STAMP = $(WHEELHOUSE)/.built-x86-$(subst $(eval) ,-,$(strip $(X86_WHEEL_PYTHONS)))-arm-$(subst $(eval) ,-,$(strip $(ARM_WHEEL_PYTHONS)))

$(BULLSEYE_ROOT)/.complete: $(VENV)/.requirements tools/bullseye_root.sh tools/in_bullseye_root.sh \
		tools/ensure_system_packages.sh pyproject.toml
	@bash tools/bullseye_root.sh $(BULLSEYE_ROOT) <($(VPY) tools/requirements.py bullseye-root)
	@touch $@

$(WHEELS_STAMP): $(VENV)/.group-release $(BULLSEYE_ROOT)/.complete $(PACKAGE_SOURCES) README.md \
		tools/build_wheels.sh tools/bullseye_cxx.sh tools/bullseye_toolchain.cmake tools/glibc_2_28_pow.h \
		tools/bullseye_aarch64_cxx.sh tools/bullseye_aarch64_strip.sh tools/bullseye_aarch64_toolchain.cmake \
		tools/debian_python.sh tools/debian_unpack.sh tools/check_compile_commands.py tools/check_wheel_floor.sh
	rm -rf dist $(WHEELHOUSE)
	$(VPY) -m build -q --sdist --outdir dist .
	$(if $(X86_WHEEL_PYTHONS),VORNIX_WERROR=$(WERROR) bash tools/build_wheels.sh $(BULLSEYE_ROOT) dist/*.tar.gz \
		$(WHEELHOUSE) x86_64 $(X86_INTERPRETERS))
	$(if $(ARM_WHEEL_PYTHONS),VORNIX_WERROR=$(WERROR) bash tools/build_wheels.sh $(BULLSEYE_ROOT) dist/*.tar.gz \
		$(WHEELHOUSE) aarch64 $(ARM_FRONT_ENDS))
	bash tools/check_wheel_floor.sh $(VPY) $(WHEEL_GLIBC_FLOOR) $(WHEELHOUSE)/*.whl
	@touch $@

wheels: $(WHEELS_STAMP) ## dist/: the sdist; wheelhouse/: manylinux_2_28 wheels for x86-64 (CPython 3.9 to 3.15) and aarch64
wheel: ## the CPython 3.9 wheels alone
	@$(MAKE) --no-print-directory wheels WHEEL_PYTHONS=3.9

# x86-64: each wheel in a fresh venv of its own CPython, or unpacked into
# Debian's, the suite run from outside the tree; then at each instruction-set
# level, natively and under QEMU (in venvs: the CPythons that run here, not
# Debian's unpacked ones); the 3.9 one also inside the root with Debian 11's
# own python3. aarch64: each wheel unpacked into Debian's arm64 CPython of its
# version, run under qemu-aarch64 (tools/test_wheels.sh says which part of the
# suite runs there; WHEEL_TESTS=all runs it whole).
test-wheels: $(WHEELS_STAMP) build/.qemu-user ## tests/python against each wheel installed as users install it
	$(if $(X86_WHEEL_PYTHONS),PYTEST_WORKERS=$(PYTEST_WORKERS) bash tools/test_wheels.sh $(WHEELHOUSE) . x86_64 $(X86_INTERPRETERS))
	$(if $(LEVEL_INTERPRETERS),PYTEST_WORKERS=$(PYTEST_WORKERS) bash tools/test_wheel_levels.sh $(WHEELHOUSE) . $(LEVEL_INTERPRETERS))
	$(if $(filter 3.9,$(X86_WHEEL_PYTHONS)),PYTEST_WORKERS=$(PYTEST_WORKERS) \
		bash tools/test_wheel_in_bullseye.sh $(BULLSEYE_ROOT) dist/*.tar.gz $(WHEELHOUSE))
	$(if $(ARM_WHEEL_PYTHONS),PYTEST_WORKERS=$(PYTEST_WORKERS) bash tools/test_wheels.sh $(WHEELHOUSE) . aarch64 $(ARM_INTERPRETERS))
test-wheel: ## the same for the CPython 3.9 wheels alone
	@$(MAKE) --no-print-directory test-wheels WHEEL_PYTHONS=3.9

test-pip-route: build/.system-packages ## pip install . and pip install -e . from a clean clone, and the missing-Eigen message
	bash tools/test_pip_route.sh $(PYTHON)

# ---------------------------------------------------------------- clean
clean: ## remove everything the targets above create: venvs, build, dist, wheelhouse, pytest's cache
	rm -rf build dist $(WHEELHOUSE) $(VENV) $(VENV311) $(BENCH_WHEEL_VENV) $(ASAN_VENV) $(TSAN_VENV) .pytest_cache
