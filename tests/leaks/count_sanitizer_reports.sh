#!/usr/bin/env bash
# Counts the sanitizer reports left in LOG_DIR by `make sanitize` (one file per
# reporting process), and how many of them have an engine frame in a stack.
# Exits non-zero when any report names the engine.
# Usage: count_sanitizer_reports.sh LOG_DIR
set -euo pipefail
dir=$1
shopt -s nullglob
reports=("$dir"/asan.* "$dir"/ubsan.* "$dir"/tsan.*)
engine=0
for report in "${reports[@]}"; do
  if grep -qE 'vornix::|/(core|layers|module)/[a-z_]+\.(cpp|h):' "$report"; then
    engine=$((engine + 1))
    echo "engine frame in $report:"
    head -40 "$report"
  fi
done
echo "sanitizer reports: ${#reports[@]}; with engine frames: $engine (logs: $dir)"
[ "$engine" -eq 0 ]
