#!/usr/bin/env bash
# Checks each wheel's glibc floor with pip's own platform check: pip, told the
# target is the glibc its manylinux tag names, accepts the wheel, and told it is
# one release older, refuses it. The floor must be at most MAX_GLIBC.
#
#   tools/check_wheel_floor.sh PYTHON MAX_GLIBC WHEEL...
#
# PYTHON is any interpreter with pip >= 22.2 (--dry-run); nothing is installed.
set -euo pipefail
python=$1 max=$2
shift 2
status=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for wheel in "$@"; do
  name=${wheel##*/}
  [[ $name =~ -cp3([0-9]+)-cp3[0-9]+-manylinux_2_([0-9]+)_(x86_64|aarch64)\.whl$ ]] ||
    { echo "$name: no CPython manylinux_2_N_x86_64 or _aarch64 tag" >&2; status=1; continue; }
  minor=${BASH_REMATCH[1]} floor=${BASH_REMATCH[2]} arch=${BASH_REMATCH[3]}
  pip_check() {
    "$python" -m pip install -q --dry-run --no-deps --no-index --only-binary=:all: \
      --platform "manylinux_2_$1_$arch" --implementation cp --python-version "3.$minor" \
      --target "$scratch" "$wheel" > /dev/null 2>&1
  }
  if [ "$floor" -gt "${max#2.}" ]; then
    echo "$name: glibc floor 2.$floor is above $max" >&2; status=1
  elif ! pip_check "$floor"; then
    echo "$name: pip refuses it on a glibc 2.$floor system" >&2; status=1
  elif pip_check $((floor - 1)); then
    echo "$name: pip accepts it on glibc 2.$((floor - 1)), below its tag" >&2; status=1
  else
    echo "$name: installs on glibc 2.$floor and later (pip accepts manylinux_2_${floor}_$arch, refuses manylinux_2_$((floor - 1))_$arch)"
  fi
done
exit $status
