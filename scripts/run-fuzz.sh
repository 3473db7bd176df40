#!/usr/bin/env bash
# Fuzzes every target listed by the fuzz build for a while and merges new finds into its corpus.
#   scripts/run-fuzz.sh <build dir> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
status=0
while IFS='|' read -r name corpus; do
  [[ -n "$name" ]] || continue
  bin=$(find "$build" -type f -name "$name" -perm -u+x | head -n1)
  [[ -n "$bin" ]] || { echo "run-fuzz: $name was not built" >&2; exit 1; }
  work=$(mktemp -d)
  echo "== $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus"; then
    status=1
  fi
  "$bin" -merge=1 "$corpus" "$work" >/dev/null 2>&1 || true
  rm -rf "$work"
done <"$build/fuzz_targets.txt"
exit $status
