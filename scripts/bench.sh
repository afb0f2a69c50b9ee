#!/usr/bin/env bash
# Runs every benchmark: each bench_* executable of the build (not the helper servers the scripts start),
# then each bench/*/run.sh script.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
find "$BUILD/bench" -type f -name 'bench_*' ! -name '*_server' -perm -u+x 2>/dev/null | sort | while read -r b; do
  echo "== $b"; "$b"
done
for s in bench/*/run.sh; do [ -x "$s" ] && { echo "== $s"; "$s" "$BUILD"; }; done
exit 0
