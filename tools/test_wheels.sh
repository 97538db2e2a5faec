#!/usr/bin/env bash
# Installs each interpreter's wheel from WHEELHOUSE, with its test extra and
# the typecheck group, into a fresh venv of that interpreter, and runs the
# Python suite of SOURCE against it. The scratch directory is the working directory, so neither the source
# tree nor its build folder is on sys.path: only what the wheel installed can
# be imported. PYTEST_WORKERS (default 4) is pytest-xdist's process count.
#
#   tools/test_wheels.sh WHEELHOUSE SOURCE PYTHON...
set -euo pipefail
wheelhouse=$(realpath "$1") source=$(realpath "$2")
shift 2
status=0
for python in "$@"; do
  tag=$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  wheels=("$wheelhouse"/*-"$tag"-"$tag"-manylinux_*.whl)
  [ -f "${wheels[0]}" ] || { echo "no $tag wheel in $wheelhouse" >&2; status=1; continue; }
  scratch=$(mktemp -d)
  echo "== ${wheels[0]##*/} in a fresh venv of $("$python" -c 'import sys; print(sys.version.split()[0])')"
  if (
    set -e
    cd "$scratch"
    "$python" -m venv venv
    venv/bin/python -m pip install -q "${wheels[0]}[test]" -r <(venv/bin/python "$source/tools/requirements.py" typecheck)
    venv/bin/python -c 'import sys, vornix_core; assert vornix_core.__file__.startswith(sys.prefix + "/"), vornix_core.__file__'
    venv/bin/python -m pytest -q -n "${PYTEST_WORKERS:-4}" -p no:cacheprovider -c "$source/pyproject.toml" --rootdir "$source" "$source/tests/python"
  ); then :; else status=1; fi
  rm -rf "$scratch"
done
exit $status
