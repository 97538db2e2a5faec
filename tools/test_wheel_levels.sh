#!/usr/bin/env bash
# Runs each interpreter's wheel from WHEELHOUSE at each of its instruction-set
# levels, on this processor and on processors QEMU emulates, and checks that
# the import chose the level each processor runs and that every run gives the
# same bits where the arithmetic is fixed:
#   - natively, forced to the baseline (VORNIX_CORE_LEVEL=x86-64): the whole
#     Python suite (tools/test_wheels.sh runs it at the level chosen);
#   - under `qemu-x86_64 -cpu Nehalem`, which has no AVX and faults on any AVX
#     instruction: the level chosen must be x86-64, and the tests that reach
#     every kernel must pass (products, the row product, the elementwise
#     passes, both losses, both optimizers, L2, pickling);
#   - under `qemu-x86_64 -cpu max`, which emulates AVX2 and FMA: the level
#     chosen must be x86-64-v3, and the level tests must pass.
# Each emulated run is a venv whose interpreter is a script that starts the
# real one under QEMU with the script's own path as argv[0]: sys.executable is
# then the script, so the fresh interpreters that tests start run emulated too.
# PYTEST_WORKERS (default 4) is pytest-xdist's process count.
#
#   tools/test_wheel_levels.sh WHEELHOUSE SOURCE PYTHON...
set -euo pipefail
wheelhouse=$(realpath "$1") source=$(realpath "$2")
shift 2
command -v qemu-x86_64 > /dev/null || { echo "qemu-x86_64 not found: install qemu-user" >&2; exit 1; }
tests=$source/tests/python
kernel_tests=(test_levels.py test_fit.py test_pickling.py test_set_weights.py test_layers.py test_objectives.py
  test_model.py)
# QEMU's own mappings count against an address-space limit, so a scene that
# sets one runs out of memory before the engine does.
not_under_qemu=(--deselect "tests/python/test_model.py::test_memory_running_out_while_a_list_is_converted_is_a_memory_error")

pytest_args() {
  echo -q -n "${PYTEST_WORKERS:-4}" -p no:cacheprovider -c "$source/pyproject.toml" --rootdir "$source"
}

# Makes VENV/bin/python-CPU, the venv's interpreter under `qemu-x86_64 -cpu CPU`.
emulated_python() {
  local venv=$1 cpu=$2
  cat > "$venv/bin/python-$cpu" << EOF
#!/bin/sh
exec qemu-x86_64 -cpu $cpu -0 "\$0" "$venv/bin/python" "\$@"
EOF
  chmod +x "$venv/bin/python-$cpu"
  echo "$venv/bin/python-$cpu"
}

# Checks that INTERPRETER's import chooses LEVEL, with the level variables unset.
expect_level() {
  local interpreter=$1 level=$2 shown
  shown=$(env -u VORNIX_CORE_LEVEL VORNIX_CORE_SHOW_LEVEL=1 "$interpreter" -c 'import vornix_core' 2>&1 |
    grep -v '^qemu-x86_64: warning' || true)
  case $shown in
    "vornix_core: instruction-set level $level, the highest this processor runs, from "*) echo "  $shown" ;;
    *) echo "expected the import to choose $level, got: $shown" >&2; return 1 ;;
  esac
}

# The level this processor runs, from the flags the kernel lists (pni: SSE3,
# abm: LZCNT; AVX and its followers appear only where the kernel saves their
# registers).
native_level() {
  local flag flags
  flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
  for flag in pni ssse3 sse4_1 sse4_2 popcnt cx16 lahf_lm avx avx2 bmi1 bmi2 f16c fma abm movbe xsave; do
    [[ $flags == *" $flag "* ]] || { echo x86-64; return; }
  done
  echo x86-64-v3
}

# The fixed-arithmetic digests of INTERPRETER, with VARIABLES... set.
digests() {
  local interpreter=$1
  shift
  (cd "$tests" && env "$@" "$interpreter" fixed_arithmetic.py)
}

status=0
for python in "$@"; do
  tag=$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  wheels=("$wheelhouse"/*-"$tag"-"$tag"-manylinux_*x86_64.whl)
  [ -f "${wheels[0]}" ] || { echo "no $tag x86-64 wheel in $wheelhouse" >&2; status=1; continue; }
  scratch=$(mktemp -d)
  echo "== ${wheels[0]##*/} at each level, natively and under QEMU"
  # Not a condition, so that set -e holds inside.
  set +e
  (
    set -e
    cd "$scratch"
    "$python" -m venv venv
    venv/bin/python -m pip install -q "${wheels[0]}[test]" -r <(venv/bin/python "$source/tools/requirements.py" typecheck)
    native=$scratch/venv/bin/python
    nehalem=$(emulated_python "$scratch/venv" Nehalem)
    max=$(emulated_python "$scratch/venv" max)
    expected=$(digests "$native" VORNIX_CORE_LEVEL=)

    echo "natively:"
    expect_level "$native" "$(native_level)"
    echo "natively, forced to x86-64: the whole suite"
    started=$SECONDS
    VORNIX_CORE_LEVEL=x86-64 "$native" -m pytest $(pytest_args) "$tests"
    [ "$(digests "$native" VORNIX_CORE_LEVEL=x86-64)" = "$expected" ] ||
      { echo "forced to x86-64, the fixed arithmetic gave other bits than at x86-64-v3" >&2; exit 1; }
    echo "  ($((SECONDS - started)) s)"

    echo "under qemu-x86_64 -cpu Nehalem: the tests that reach every kernel"
    started=$SECONDS
    expect_level "$nehalem" x86-64
    VORNIX_TEST_EXPECTED_LEVEL=x86-64 "$nehalem" -m pytest $(pytest_args) "${not_under_qemu[@]}" \
      "${kernel_tests[@]/#/$tests/}"
    [ "$(digests "$nehalem" VORNIX_CORE_LEVEL=)" = "$expected" ] ||
      { echo "under Nehalem, the fixed arithmetic gave other bits than natively" >&2; exit 1; }
    echo "  ($((SECONDS - started)) s)"

    echo "under qemu-x86_64 -cpu max: the level tests"
    started=$SECONDS
    expect_level "$max" x86-64-v3
    VORNIX_TEST_EXPECTED_LEVEL=x86-64-v3 "$max" -m pytest $(pytest_args) "$tests/test_levels.py"
    [ "$(digests "$max" VORNIX_CORE_LEVEL=)" = "$expected" ] ||
      { echo "under max, the fixed arithmetic gave other bits than natively" >&2; exit 1; }
    echo "  ($((SECONDS - started)) s)"
    echo "the fixed arithmetic gave the same bits in every run"
  )
  [ $? -eq 0 ] || status=1
  set -e
  rm -rf "$scratch"
done
exit $status
