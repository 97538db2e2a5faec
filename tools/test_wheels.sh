#!/usr/bin/env bash
# Installs each interpreter's wheel from WHEELHOUSE, with its test extra and the
# typecheck group, and runs the Python suite of SOURCE against it. The scratch directory is the
# working directory, so neither the source tree nor its build folder is on
# sys.path: only what the wheel installed can be imported. PYTEST_WORKERS
# (default 4) is pytest-xdist's process count.
#
#   tools/test_wheels.sh WHEELHOUSE SOURCE x86_64|aarch64 PYTHON...
#
# A PYTHON that runs on this system gets a fresh venv, and pip installs the wheel
# into it as a user's pip would. A CPython of Debian's unpacked into a folder
# (the launcher tools/debian_python.sh prints) has no venv or ensurepip: its
# site directory is emptied and pip, run by that interpreter from pip's wheel
# file, unpacks the wheel, NumPy and the test tools into it (--target).
#
# Under emulation (aarch64) the suite runs a part that reaches every kernel and
# class of the engine (EMULATED_TESTS below); WHEEL_TESTS=all runs it whole.
set -euo pipefail
usage="usage: tools/test_wheels.sh WHEELHOUSE SOURCE x86_64|aarch64 PYTHON..."
wheelhouse=$(realpath "${1:?$usage}") source=$(realpath "${2:?$usage}") arch=${3:?$usage}
shift 3
# pip here (HOST_PYTHON, default python3 on PATH; pip reads PIP_PYTHON itself) by an absolute path, a venv's
# own and not the interpreter it links to.
pip_python=${HOST_PYTHON:-python3}
case $pip_python in
  /*) ;;
  */*) pip_python=$PWD/$pip_python ;;
  *) pip_python=$(command -v "$pip_python") ;;
esac

# Fit and predict of each layer kind, nested containers, both losses, both
# optimizers and L2, the shuffle and generator, pickling and copies, weights
# set from NumPy, threads, fork, Ctrl-C, the interpreter's exit, and the bits
# the x86-64 build recorded. Left out are the tests of argument checking and
# messages, which run no arithmetic of the engine and are the same code on
# every architecture, and those that need this system's tools (the allocation
# hooks, mypy's and Jupyter's subprocesses), which would only time emulation.
EMULATED_TESTS=(
  test_fixed_arithmetic.py test_fit.py test_layers.py test_nesting.py test_objectives.py test_random.py
  test_model.py test_pickling.py test_set_weights.py test_threads.py test_concurrency.py test_fork.py
  test_ctrl_c.py test_interpreter_exit.py test_lifetime.py
)
if [ "$arch" = aarch64 ] && [ "${WHEEL_TESTS:-}" != all ]; then
  tests=("${EMULATED_TESTS[@]/#/$source/tests/python/}")
else
  tests=("$source/tests/python")
fi
# Under emulation the scenes' hang guard is longer, the engine running many
# times slower; and a scene that limits the address space (RLIMIT_AS) is left
# out: qemu-aarch64 keeps the guest's memory inside its own address space, so
# the limit stops the emulator itself instead of giving the guest a MemoryError.
#
# The tests' own NumPy reference takes OpenBLAS's generic ARMv8 kernels there:
# for qemu-aarch64's processor, NumPy 2.6's OpenBLAS 0.3.34 picks kernels whose
# float32 product leaves the divide-by-zero flag raised under QEMU 7.2, which
# NumPy reports as a RuntimeWarning from matmul (an error in this suite). The
# engine does not use OpenBLAS.
if [ "$arch" = aarch64 ]; then
  export VORNIX_SCENE_TIMEOUT=${VORNIX_SCENE_TIMEOUT:-900} OPENBLAS_CORETYPE=ARMV8
  for test in tests/python/test_model.py::test_memory_running_out_while_a_list_is_converted_is_a_memory_error; do
    echo "left out under emulation (it limits the address space qemu-aarch64 lives in): $test"
    tests+=(--deselect "$test")
  done
fi

status=0
for python in "$@"; do
  read -r version system < <("$python" -c 'import platform, sys; print("%d.%d" % sys.version_info[:2], sys.version.split()[0], platform.machine(), "glibc", platform.libc_ver()[1])')
  tag=cp${version/./}
  wheels=("$wheelhouse"/*-"$tag"-"$tag"-manylinux_*_"$arch".whl)
  [ -f "${wheels[0]}" ] || { echo "no $tag $arch wheel in $wheelhouse" >&2; status=1; continue; }
  scratch=$(mktemp -d)
  if [[ $python == */usr/bin/python*-run ]]; then
    folder=${python%/usr/bin/*}
    site=$folder/usr/local/lib/python$version/dist-packages
    echo "== ${wheels[0]##*/} unpacked into Debian's CPython $system (${folder##*/})"
    rm -rf "$site"
    # pip runs in the interpreter itself, from its wheel file: so it evaluates
    # the requirements' markers (python_version < '3.11', ...) for that version
    # and picks the wheels of its architecture and glibc, as it would there.
    # The newest pip that runs on that version (pip 26 needs CPython 3.10).
    "$pip_python" -m pip download -q --no-deps --only-binary=:all: --python-version "$version" --dest "$scratch" pip
    pip_wheel=$(echo "$scratch"/pip-*.whl)
    # No byte-compiling: under emulation it would take longer than the tests.
    install=("$python" "$pip_wheel/pip" install -q --disable-pip-version-check --no-compile --target "$site"
             --only-binary=:all:)
  else
    site=$scratch/venv
    echo "== ${wheels[0]##*/} in a fresh venv of $system"
    "$python" -m venv "$scratch/venv"
    python=$scratch/venv/bin/python
    install=("$python" -m pip install -q)
  fi
  "$pip_python" "$source/tools/requirements.py" typecheck > "$scratch/typecheck.txt"
  # Each step only if the one before it passed (set -e does not reach inside
  # a command whose status is tested).
  if ! (
    cd "$scratch" &&
      "${install[@]}" "${wheels[0]}[test]" -r "$scratch/typecheck.txt" &&
      "$python" -c 'import sys, vornix_core; assert vornix_core.__file__.startswith(sys.argv[1] + "/"), vornix_core.__file__' "$site" &&
      "$python" -m pytest -q -n "${PYTEST_WORKERS:-4}" -p no:cacheprovider -c "$source/pyproject.toml" \
        --rootdir "$source" "${tests[@]}"
  ); then
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
