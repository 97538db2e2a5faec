#!/usr/bin/env bash
# Builds the allocation hooks (alloc_hooks.c) into the shared library OUT, for
# LD_PRELOAD. The one recipe: `make alloc-hooks` and tests/python/test_memory.py
# both build it through this script.
# Usage: build.sh OUT
set -euo pipefail
out=$1
mkdir -p "$(dirname "$out")"
cc -O2 -Wall -Wextra -shared -fPIC -o "$out" "$(dirname "$0")/alloc_hooks.c" -ldl
