#!/usr/bin/env bash
# Counts the sanitizer reports that `make sanitize` left in LOG_DIR:
# AddressSanitizer and ThreadSanitizer write one file per reporting process
# (asan.PID, tsan.PID); UndefinedBehaviorSanitizer writes to standard error,
# which the checked runs keep in stderr-*.log. A report counts as the engine's
# when a frame of its stack is in runtime/, kernels/, core/, layers/ or module/.
# Exits non-zero when any report names the engine.
# Usage: count_sanitizer_reports.sh LOG_DIR
set -euo pipefail
dir=$1
shopt -s nullglob
engine_frame='vornix::|/(runtime|kernels|core|layers|module)/([a-z_]+/)?[a-z_]+\.(cpp|h):'
reports=0
engine=0
for file in "$dir"/asan.* "$dir"/tsan.*; do
  reports=$((reports + 1))
  if grep -qE "$engine_frame" "$file"; then
    engine=$((engine + 1))
    echo "engine frame in $file:" && head -40 "$file"
  fi
done
for file in "$dir"/stderr-*.log; do
  # One report per "runtime error:" line; its stack follows it.
  found=$(grep -c 'runtime error:' "$file" || true)
  reports=$((reports + found))
  if [ "$found" -gt 0 ]; then
    named=$(grep -A40 'runtime error:' "$file" | grep -cE "$engine_frame" || true)
    [ "$named" -gt 0 ] && engine=$((engine + found)) && grep -A20 'runtime error:' "$file" | head -60
  fi
done
echo "sanitizer reports: $reports; with engine frames: $engine (logs: $dir)"
[ "$engine" -eq 0 ]
