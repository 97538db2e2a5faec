#!/usr/bin/env bash
# Makes .venv311: CPython 3.11 with the engine built from this tree, next to the
# peers it is measured and checked against (PyTorch's CPU build exists here only
# for 3.11). A PYTHON311 setting wins over pyenv's 3.11.7.
#
# Each stage leaves a stamp holding a hash of its inputs, so a second run with
# nothing changed returns at once, and an edit to an engine source rebuilds.
# When torch cannot be installed the environment is made without it, and the
# stamp remembers that until the requirements change. One lock covers the whole
# run, so concurrent callers wait for each other instead of sharing a half-made venv.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
exec 9> build/.install311.lock
flock 9

VENV=.venv311
VPY=$VENV/bin/python
TORCH_REQUIREMENT="torch==2.13.0"
PEER_REQUIREMENTS=("numpy<2.1" scikit-learn matplotlib "pytest>=8,<9" hypothesis)

bash tools/ensure_system_packages.sh

requirements_hash=$(printf '%s\n' "$TORCH_REQUIREMENT" "${PEER_REQUIREMENTS[@]}" |
  cat - requirements-dev.txt tools/ensure_venv311.sh | sha1sum | cut -d' ' -f1)
if [ "$(cat $VENV/.requirements 2>/dev/null)" != "$requirements_hash" ]; then
  python311=${PYTHON311:-$(PYENV_VERSION=3.11.7 pyenv which python 2>/dev/null || command -v python3.11 || true)}
  if [ -z "$python311" ]; then
    echo "CPython 3.11 not found: install it or set PYTHON311=/path/to/python3.11" >&2
    exit 1
  fi
  [ -x $VPY ] || "$python311" -m venv $VENV
  $VPY -m pip install -q --upgrade pip
  $VPY -m pip install -q -r requirements-dev.txt "${PEER_REQUIREMENTS[@]}"
  if ! $VPY -m pip install -q "$TORCH_REQUIREMENT"; then
    echo "warning: $TORCH_REQUIREMENT could not be installed; torch columns will be skipped" >&2
  fi
  echo "$requirements_hash" > $VENV/.requirements
  rm -f $VENV/.installed
fi

sources_hash=$(cat core/*.h core/*.cpp layers/*.h layers/*.cpp module/*.h module/*.cpp \
  CMakeLists.txt pyproject.toml "$VENV/.requirements" | sha1sum | cut -d' ' -f1)
if [ "$(cat $VENV/.installed 2>/dev/null)" != "$sources_hash" ]; then
  $VPY -m pip install -q --no-build-isolation --no-deps .
  echo "$sources_hash" > $VENV/.installed
fi
