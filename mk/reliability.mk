# Reliability runs: sanitizers, fuzzing, leaks, allocation counts and the
# PyTorch agreement. Of these only the agreement tests are part of `make test`;
# each target prints the figures that docs/reliability.md quotes. See that file for what each measures.
#
#   make gradcheck   worst gradient-check error over the random networks
#   make agreement   PyTorch agreement (in .venv311, where torch exists)
#   make fuzz        hypothesis over the Python surface (>= 6,000 cases)
#   make sanitize    C++ and Python suites and the fuzz cases under ASan+UBSan,
#                    the concurrency tests under TSan
#   make leaks       valgrind over 1,000 cycles, RSS growth 1,000 -> 10,000
#   make allocs      heap allocations per fit as a + b*epochs + c*batches

.PHONY: test-torch-agreement gradcheck agreement fuzz fuzz-asan sanitize sanitize-cpp sanitize-python sanitize-thread leaks allocs alloc-hooks

ASAN_VENV := .venv-asan
TSAN_VENV := .venv-tsan
ALLOC_HOOKS := build/alloc_hooks/libvornix_alloc_hooks.so
FUZZ_REQUIREMENTS := tests/fuzz/requirements.txt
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

$(ALLOC_HOOKS): tools/alloc_hooks/alloc_hooks.c
	@mkdir -p $(dir $@)
	cc -O2 -Wall -Wextra -shared -fPIC -o $@ $< -ldl

alloc-hooks: $(ALLOC_HOOKS)

$(VENV)/.fuzz-requirements: $(VENV)/.requirements $(FUZZ_REQUIREMENTS)
	$(VPY) -m pip install -q -r $(FUZZ_REQUIREMENTS)
	@touch $@

# A sanitized module goes into its own venv and build folder, so the normal
# build in .venv is never replaced by it. RelWithDebInfo keeps the symbols that
# reports need (Release would strip the module); -O1 and -UNDEBUG still win.
define sanitized_venv
$(1)/.installed: $(VENV)/.requirements $(FUZZ_REQUIREMENTS) $(ENGINE_SOURCES)
	@[ -x $(1)/bin/python ] || $(PYTHON) -m venv $(1)
	$(1)/bin/python -m pip install -q --upgrade pip
	$(1)/bin/python -m pip install -q -r requirements-dev.txt -r $(FUZZ_REQUIREMENTS)
	@mkdir -p build
	flock build/.install-$(2).lock $(1)/bin/python -m pip install -q --no-build-isolation --no-deps \
		-Cbuild-dir=build/$(2)-module -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VORNIX_SANITIZE=$(2) .
	@touch $$@
endef
$(eval $(call sanitized_venv,$(ASAN_VENV),address))
$(eval $(call sanitized_venv,$(TSAN_VENV),thread))

gradcheck: $(VENV)/.installed
	$(VPY) tests/python/test_gradcheck.py

# PyTorch's CPU build exists here only for CPython 3.11, so `make test` runs the
# agreement tests there as well as (skipped) under 3.9.
ifneq ($(PYTHON311),)
test: test-torch-agreement
endif

test-torch-agreement: venv311
	.venv311/bin/python -m pytest -q -p no:cacheprovider tests/python/test_torch_agreement.py

agreement: test-torch-agreement
	.venv311/bin/python tests/python/test_torch_agreement.py

fuzz: $(VENV)/.installed $(VENV)/.fuzz-requirements
	$(VPY) -m pytest -q -p no:cacheprovider tests/fuzz

# Every part runs even when an earlier one fails, so the count covers them all.
sanitize:
	@rm -rf $(SANITIZER_LOGS)
	@status=0; $(MAKE) --no-print-directory -k sanitize-cpp sanitize-python fuzz-asan sanitize-thread || status=$$?; \
		bash tests/leaks/count_sanitizer_reports.sh $(SANITIZER_LOGS) && exit $$status

sanitize-cpp: $(VENV)/.requirements
	@mkdir -p $(SANITIZER_LOGS)
	flock build/.asan-cpp.lock cmake -S . -B build/asan-cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVORNIX_SANITIZE=address -DVORNIX_BUILD_MODULE=OFF -DVORNIX_BUILD_TESTS=ON > /dev/null
	flock build/.asan-cpp.lock cmake --build build/asan-cpp -j $(JOBS)
	set -o pipefail; $(ASAN_ENV) ctest --test-dir build/asan-cpp --output-on-failure -j $(JOBS) 2>&1 | \
		tee $(SANITIZER_LOGS)/stderr-cpp.log

sanitize-python: $(ASAN_VENV)/.installed $(ALLOC_HOOKS)
	@mkdir -p $(SANITIZER_LOGS)
	$(ASAN_PYTEST) tests/python 2> >(tee $(SANITIZER_LOGS)/stderr-python.log >&2)

fuzz-asan: $(ASAN_VENV)/.installed
	@mkdir -p $(SANITIZER_LOGS)
	$(ASAN_PYTEST) tests/fuzz 2> >(tee $(SANITIZER_LOGS)/stderr-fuzz.log >&2)

# libgomp is not built with TSan, so its barriers are invisible to it and every
# parallel product would be reported: with one OpenMP thread the products run on
# the calling thread. The interpreter's lock is seen through the pthread calls
# TSan intercepts, so no suppression is needed.
sanitize-thread: $(TSAN_VENV)/.installed
	@mkdir -p $(SANITIZER_LOGS)
	OMP_NUM_THREADS=1 LD_PRELOAD="$(TSAN_RUNTIME)" TSAN_OPTIONS=halt_on_error=1:log_path=$(CURDIR)/$(SANITIZER_LOGS)/tsan \
		$(TSAN_VENV)/bin/python -m pytest -q -p no:cacheprovider tests/python/test_concurrency.py

leaks: $(VENV)/.installed
	bash tests/leaks/run_leaks.sh $(VPY)

# Large products allocate their packing buffers per call, and how many depends
# on the OpenMP team, so the engine is counted with the default team and with one thread.
allocs: $(VENV)/.installed $(ALLOC_HOOKS)
	LD_PRELOAD=$(CURDIR)/$(ALLOC_HOOKS) $(VPY) tools/alloc_hooks/count_fit_allocations.py
	OMP_NUM_THREADS=1 LD_PRELOAD=$(CURDIR)/$(ALLOC_HOOKS) $(VPY) tools/alloc_hooks/count_fit_allocations.py
	$(MAKE) --no-print-directory venv311
	LD_PRELOAD=$(CURDIR)/$(ALLOC_HOOKS) .venv311/bin/python tools/alloc_hooks/count_fit_allocations.py --torch
