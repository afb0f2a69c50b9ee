#!/usr/bin/env bash
# Runs libFuzzer targets of a fuzz build for a bounded time each.
#   scripts/fuzz.sh <build dir> <seconds per target> [target...]   (default: every fuzz/*.cc)
# Seeds come from fuzz/corpus/<target>/ (read only); inputs the run discovers go to
# <build>/corpus/<target>/ and a failing input to <build>/artifacts/<target>/, whose path is printed.
set -euo pipefail
BUILD=${1:?build dir}
SECONDS_EACH=${2:-60}
shift 2 || true
cd "$(dirname "$0")/.."
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*.cc; do targets+=("$(basename "$f" .cc)"); done
fi
status=0
for t in "${targets[@]}"; do
  bin="$BUILD/bin/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: $bin is missing (build it first)" >&2; exit 1; }
  work="$BUILD/corpus/$t"
  art="$BUILD/artifacts/$t"
  mkdir -p "$work" "$art"
  echo "== fuzz_$t (${SECONDS_EACH}s)"
  # -close_fd_mask=1: the code under test may print to standard output; libFuzzer reports on stderr.
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$art/" "$work" "fuzz/corpus/$t" \
      >"$art/log" 2>&1; then
    echo "fuzz_$t FAILED; log: $art/log" >&2
    grep -aE "^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)" "$art/log" >&2 || tail -n 30 "$art/log" >&2
    status=1
  else
    grep -aE "^stat::number_of_executed_units|^Done" "$art/log" || true
  fi
done
exit $status
