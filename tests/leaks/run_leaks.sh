#!/usr/bin/env bash
# Leak figures for the cycle loop of cycles.py:
#   1. bytes definitely lost over 1,000 cycles under valgrind, with the
#      interpreter's allocations routed to malloc and its known blocks
#      suppressed (valgrind's python3.supp);
#   2. resident-set growth between cycle 1,000 and cycle 10,000, natively.
# Usage: run_leaks.sh PYTHON
set -euo pipefail
cd "$(dirname "$0")/../.."
python=$1
log=build/leaks/valgrind.log
mkdir -p build/leaks

PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --num-callers=40 \
  --suppressions=/usr/lib/valgrind/python3.supp --suppressions=tests/leaks/python-extra.supp \
  --log-file=$log "$python" tests/leaks/cycles.py 1000
lost=$(grep -E 'definitely lost:' $log | tail -1 | sed -E 's/.*definitely lost: ([0-9,]+) bytes.*/\1/' | tr -d ,)
engine_errors=$(grep -cE 'vornix|core::|layers::' $log || true)
echo "valgrind, 1,000 cycles: definitely lost ${lost:-0} bytes; lines naming engine frames: $engine_errors (log: $log)"

rss=$("$python" tests/leaks/cycles.py 10000 1000 10000 | awk '{print $(NF-1)}')
first=$(echo "$rss" | head -1)
last=$(echo "$rss" | tail -1)
echo "RSS after 1,000 cycles: $first bytes; after 10,000: $last bytes; growth $((last - first)) bytes"
[ "${lost:-0}" -eq 0 ] && [ $((last - first)) -lt 1048576 ]
