#!/usr/bin/env bash
# Soak: invocations of a stored query with an output script, run until TOTAL requests have been answered
# (default 100000), on the local PostgreSQL. After a warm-up the service's resident memory, threads and
# open descriptors are sampled; after the run they are sampled again, once the load has stopped.
# Prints the figures and the memory growth (goal: at most 10 % after warm-up; threads and descriptors
# back to their figures after warm-up).
#   bench/soak/run.sh [build-dir]   (needs wrk, and Redis/etcd/PostgreSQL on 127.0.0.1)
set -euo pipefail
BUILD=${1:-build}
TOTAL=${TOTAL:-100000}
WARMUP=${WARMUP:-10000}
CONNS=${CONNS:-16}
THREADS=${THREADS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib/pg.sh"
source "$ROOT/bench/lib/service.sh"
fresh_db ds_bench_soak
items_fixture

start_service "$BUILD"
SERVICE_PID=${PIDS[-1]}

GROUP=$(pg_group soak)
curl -s "${H[@]}" -X POST "$URL/ds/interface" -d '{"name":"soak","key":"soak","dataGroup":{"id":"'"$GROUP"'"},
  "setting":{"sendType":"query","rawMode":true,"sql":"SELECT id, name, amount FROM items WHERE id = {{id}}",
  "outputScript":"function handler(r) { return {rows: r.data, n: r.data.length}; }"}}' >/dev/null
curl -sf "${H[@]}" -X POST "$URL/ds/p/soak" -d '{"id":1}' >/dev/null || { echo "invocation failed"; cat "$WORK/ds.out"; exit 1; }

# sample → "rss_kib threads fds"
sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$SERVICE_PID/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$SERVICE_PID/status")
  fds=$(find "/proc/$SERVICE_PID/fd" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$rss $threads $fds"
}
# drive <requests>: wrk rounds of 5 s until that many requests were answered; prints the non-2xx count.
drive() {
  local want=$1 done_=0 bad=0 out n b
  while ((done_ < want)); do
    out=$(wrk -t"$THREADS" -c"$CONNS" -d5s -s "$WORK/post.lua" "${H[@]}" "$URL/ds/p/soak")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    b=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    done_=$((done_ + n))
    bad=$((bad + ${b:-0}))
  done
  echo "$done_ $bad"
}
settle() { sleep 3; }  # idle connections close, engines return to their caches

read -r _ warm_bad <<<"$(drive "$WARMUP")"
settle
read -r rss0 threads0 fds0 <<<"$(sample)"
start=$(date +%s)
read -r answered bad <<<"$(drive "$TOTAL")"
secs=$(($(date +%s) - start))
settle
read -r rss1 threads1 fds1 <<<"$(sample)"

printf 'invocations            %10d in %d s (non-2xx: %d, during warm-up: %d)\n' "$answered" "$secs" "$bad" "$warm_bad"
printf 'resident memory        %10d KiB after warm-up, %d KiB after the run\n' "$rss0" "$rss1"
printf 'threads                %10d after warm-up, %d after the run\n' "$threads0" "$threads1"
printf 'open descriptors       %10d after warm-up, %d after the run\n' "$fds0" "$fds1"
python3 - "$rss0" "$rss1" "$threads0" "$threads1" "$fds0" "$fds1" <<'PY'
import sys
r0, r1, t0, t1, f0, f1 = map(int, sys.argv[1:7])
growth = (r1 - r0) / r0 * 100 if r0 else 0.0
print(f"memory growth          {growth:9.1f} %   (goal <= 10 %)")
print(f"threads, descriptors   {'back' if t1 <= t0 and f1 <= f0 else 'NOT back'} to their figures after warm-up")
PY
