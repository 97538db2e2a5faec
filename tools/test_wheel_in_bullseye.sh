#!/usr/bin/env bash
# Runs the Python suite against the CPython 3.9 wheel inside the bullseye root,
# as a user of Debian 11 would: bullseye's own python3 (3.9), a venv of it, the
# wheel installed from the file with its test extra and the typecheck group
# (NumPy and the rest from the package index), and the suite of the sdist, run from a scratch directory
# in PYTEST_WORKERS (default 4) processes.
#
#   tools/test_wheel_in_bullseye.sh ROOT SDIST WHEELHOUSE
set -euo pipefail
root=$(cd "${1:?usage: tools/test_wheel_in_bullseye.sh ROOT SDIST WHEELHOUSE}" && pwd)
sdist=$(realpath "$2") wheelhouse=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
in_root() { bash "$here/in_bullseye_root.sh" "$root" "$@"; }

wheels=("$wheelhouse"/*-cp39-cp39-manylinux_*_x86_64.whl)
[ -f "${wheels[0]}" ] || { echo "no cp39 wheel in $wheelhouse" >&2; exit 1; }
user=$root/home/user
rm -rf "$user"
mkdir -p "$user/source" "$user/scratch"
tar -xzf "$sdist" -C "$user/source" --strip-components=1
cp "${wheels[0]}" "$user/"
wheel=/home/user/${wheels[0]##*/}
echo "== ${wheel##*/} in a venv of bullseye's $(in_root python3 --version)"
in_root python3 -m venv /home/user/venv
# The test extra and the typecheck group are read here, with the extras they
# name spelled out: bullseye's pip 20.3 resolves no extra that names its own
# package (the test extra takes in the sklearn one) and carries no TOML reader
# for the script.
python3 "$here/requirements.py" test typecheck > "$user/test.txt"
in_root /home/user/venv/bin/python -m pip install -q "$wheel" -r /home/user/test.txt
# Left out here: the two tests that fail allocations one by one under an
# interposed malloc. Before glibc 2.34 a std::call_once whose function throws
# leaves its flag taken, so a MemoryError inside one (pybind11's first look-up
# of NumPy's C API is one) makes the next call wait forever, and these tests
# hang on it.
hang_before_glibc_2_34=(
  tests/python/test_memory.py::test_every_failing_allocation_gives_memory_error
  tests/python/test_memory.py::test_compile_and_add_that_run_out_of_memory_change_nothing
)
deselect=()
for test in "${hang_before_glibc_2_34[@]}"; do
  echo "left out on glibc 2.31 (they hang there, see tools/test_wheel_in_bullseye.sh): $test"
  deselect+=(--deselect "$test")
done
in_root --cwd /home/user/scratch /home/user/venv/bin/python -m pytest -q -n "${PYTEST_WORKERS:-4}" -p no:cacheprovider \
  -c /home/user/source/pyproject.toml --rootdir /home/user/source "${deselect[@]}" /home/user/source/tests/python
