#!/usr/bin/env bash
# The plain pip route, as the README gives it, from a clean clone of what is
# committed and with the pip that a fresh venv of PYTHON ships (pip 23.0 on
# CPython 3.9): `pip install .`, `pip install -e .`, each then used from
# outside the clone, and the build's own message when Eigen cannot be found.
#
#   tools/test_pip_route.sh PYTHON
set -euo pipefail
python=${1:?usage: tools/test_pip_route.sh PYTHON}
source=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone -q "$source" "$scratch/clone"
"$python" -m venv "$scratch/venv"
venv=$scratch/venv/bin/python
mkdir "$scratch/elsewhere"

use_it() {
  (cd "$scratch/elsewhere" && "$venv" "$scratch/clone/examples/typed_usage.py") | grep -q "training accuracy"
  (cd "$scratch/elsewhere" && "$venv" -c 'import pathlib, vornix_core
stubs = pathlib.Path(vornix_core.__file__).with_name("vornix_core-stubs") / "__init__.pyi"
assert stubs.is_file(), stubs')
}

echo "== $("$venv" -m pip --version | cut -d' ' -f1-2): pip install . in a clean clone"
(cd "$scratch/clone" && "$venv" -m pip install -q .)
use_it
"$venv" -m pip uninstall -q -y vornix_core

echo "== pip install -e . in the same clone"
(cd "$scratch/clone" && "$venv" -m pip install -q -e .)
use_it

echo "== pip install . without Eigen stops with the build's own message"
if (cd "$scratch/clone" && "$venv" -m pip install --no-deps . \
    --config-settings=cmake.define.CMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON) > "$scratch/no-eigen.log" 2>&1; then
  echo "the build went on without Eigen" >&2
  exit 1
fi
for package in "apt-get install libeigen3-dev" "dnf install eigen3-devel" "brew install eigen"; do
  grep -q "$package" "$scratch/no-eigen.log" || { cat "$scratch/no-eigen.log" >&2; echo "the message does not name '$package'" >&2; exit 1; }
done
echo "pip route: install, editable install and the missing-Eigen message all as documented"
