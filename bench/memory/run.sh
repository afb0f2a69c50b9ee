#!/usr/bin/env bash
# Memory of large query answers, through "db" interfaces on the local PostgreSQL with the default read
# bounds (App.Invoke.MaxRows 100000, MaxBytesMB 64):
#   - the peak resident memory while a 2 000 000-row query is refused at the row bound
#     (goal: at most idle + 64 MB: the rows past the bound are never read);
#   - the peak while one answer of about 64 MB is written (goal: at most idle + 2.5 × the answer);
#   - the resident memory 10 s after a burst of six concurrent 99 000-row answers of about 57 MB each,
#     over the figure before the burst (goal: at most 1.5: the memory comes back);
#   - another project's one-row invocation while six callers of the first project ask for such answers
#     without pause: its p99 over its p99 alone (goal: at most 3).
# Peaks are the kernel's high-water mark (VmHWM, reset before each step through clear_refs), or
# sampled VmRSS where the mark cannot be reset.
#   bench/memory/run.sh [build-dir]   (needs curl, psql, and Redis/etcd/PostgreSQL on 127.0.0.1)
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib/pg.sh"
source "$ROOT/bench/lib/service.sh"
fresh_db ds_bench_memory

start_service "$BUILD"
SERVICE_PID=${PIDS[-1]}
GROUP=$(pg_group memory)
interface() {  # <key> <sql>
  curl -s "${H[@]}" -X POST "$URL/ds/interface" -d '{"name":"'"$1"'","key":"'"$1"'","dataGroup":{"id":"'"$GROUP"'"},
    "setting":{"sendType":"query","rawMode":true,"sql":"'"$2"'"}}' >/dev/null
}
interface series 'SELECT n FROM generate_series(1, {{n}}) n'
# Rows of 8 + 1024 cell bytes: 62 000 of them are just under the 64 MiB byte bound.
interface wide 'SELECT n, repeat(md5(n::text), 32) AS pad FROM generate_series(1, {{n}}) n'
# Rows of 8 + 576 cell bytes: 99 000 of them make about 57 MB.
interface burst 'SELECT n, repeat(md5(n::text), 18) AS pad FROM generate_series(1, {{n}}) n'

rss() { awk '/^VmRSS/ {print $2}' "/proc/$SERVICE_PID/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$SERVICE_PID/status"; }
# invoke <key> <n> <out-file>: prints the HTTP status.
invoke() { curl -s -o "$3" -w '%{http_code}' "${H[@]}" -X POST "$URL/ds/p/$1" -d '{"n":'"$2"'}'; }
# peak_of <command...>: runs the command and prints the peak resident memory (KiB) while it ran.
peak_of() {
  if echo 5 2>/dev/null >"/proc/$SERVICE_PID/clear_refs"; then
    "$@" >/dev/null
    hwm
    return
  fi
  local peak=0 r
  "$@" >/dev/null &
  local job=$!
  while kill -0 "$job" 2>/dev/null; do
    r=$(rss)
    ((r > peak)) && peak=$r
    sleep 0.02
  done
  wait "$job" || true
  echo "$peak"
}

# Warm-up: connections opened, every interface read once.
for key in series wide burst; do
  [[ $(invoke "$key" 10 "$WORK/warm.json") == 200 ]] || { echo "warm-up of $key failed"; cat "$WORK/warm.json"; exit 1; }
done
sleep 2
IDLE=$(rss)

PEAK_BOUND=$(peak_of invoke series 2000000 "$WORK/bound.json")
grep -q '上限' "$WORK/bound.json" || { echo "2 000 000 rows were not refused at the bound:"; head -c 300 "$WORK/bound.json"; exit 1; }
sleep 2

BEFORE_ANSWER=$(rss)
PEAK_ANSWER=$(peak_of invoke wide 62000 "$WORK/answer.json")
ANSWER_BYTES=$(stat -c %s "$WORK/answer.json")
grep -q '"data"' "$WORK/answer.json" || { echo "the 64 MB answer failed:"; head -c 300 "$WORK/answer.json"; exit 1; }
sleep 2

BEFORE_BURST=$(rss)
BURST_PEAK=0
burst() {
  local i jobs=()
  for i in 1 2 3 4 5 6; do invoke burst 99000 "$WORK/burst$i.json" >"$WORK/burst$i.status" & jobs+=($!); done
  wait "${jobs[@]}"
}
BURST_PEAK=$(peak_of burst)
for i in 1 2 3 4 5 6; do [[ $(cat "$WORK/burst$i.status") == 200 ]] || { echo "burst invocation $i failed"; exit 1; }; done
BURST_BYTES=$(stat -c %s "$WORK/burst1.json")
sleep 10
AFTER_BURST=$(rss)

# Fair sharing: project "demo" asks for one row, alone and then beside six heavy callers of "default".
DEMO_TOKEN=$("$BUILD/src/auth/ds-token" -c "$WORK/token.yaml" --project demo)
DEMO_H=(-H "Authorization: Bearer $DEMO_TOKEN" -H "X-Request-Project: demo" -H "Content-Type: application/json")
DEFAULT_H=("${H[@]}")
H=("${DEMO_H[@]}")
DEMO_GROUP=$(pg_group memory-demo)
H=("${DEFAULT_H[@]}")
curl -s "${DEMO_H[@]}" -X POST "$URL/ds/interface" -d '{"name":"one","key":"one","dataGroup":{"id":"'"$DEMO_GROUP"'"},
  "setting":{"sendType":"query","rawMode":true,"sql":"SELECT 1 AS n"}}' >/dev/null
cat >"$WORK/one.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Authorization"] = "Bearer $DEMO_TOKEN"
wrk.headers["X-Request-Project"] = "demo"
wrk.headers["Content-Type"] = "application/json"
LUA
p99_of_one() {  # prints the p99 of one caller asking for one row for 10 s, in ms
  wrk -t1 -c1 -d10s --latency -s "$WORK/one.lua" "$URL/ds/p/one" | tee -a "$WORK/one.txt" |
    awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)}
      else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}'
}
wrk -t1 -c1 -d2s -s "$WORK/one.lua" "$URL/ds/p/one" >/dev/null
ALONE_P99=$(p99_of_one)
heavy() { while [[ ! -e $WORK/stop ]]; do invoke burst 99000 /dev/null >/dev/null; done; }
HEAVY=()
for i in 1 2 3 4 5 6; do heavy & HEAVY+=($!); done
sleep 2
LOADED_P99=$(p99_of_one)
touch "$WORK/stop"
wait "${HEAVY[@]}"

[[ -n ${SHOW_WRK:-} ]] && cat "$WORK/one.txt"
python3 - "$IDLE" "$PEAK_BOUND" "$BEFORE_ANSWER" "$PEAK_ANSWER" "$ANSWER_BYTES" "$BEFORE_BURST" "$BURST_PEAK" \
  "$AFTER_BURST" "$BURST_BYTES" "$ALONE_P99" "$LOADED_P99" <<'PY'
import sys
idle, peak_bound, before_answer, peak_answer, answer, before_burst, burst_peak, after_burst, burst_bytes = map(int, sys.argv[1:10])
alone_p99, loaded_p99 = map(float, sys.argv[10:12])
mb = lambda kib: kib / 1024
answer_mb = answer / 2**20
print(f"idle resident memory        {mb(idle):8.1f} MB")
print(f"2 000 000 rows (refused)    {mb(peak_bound):8.1f} MB peak = idle + {mb(peak_bound - idle):6.1f} MB   (goal <= idle + 64 MB)")
print(f"one {answer_mb:4.1f} MB answer         {mb(peak_answer):8.1f} MB peak = idle + {mb(peak_answer - idle):6.1f} MB"
      f" = idle + {mb(peak_answer - idle) / answer_mb:4.2f} x answer   (goal <= 2.5 x; {mb(before_answer):.1f} MB before)")
print(f"burst of 6 x {burst_bytes / 2**20:4.1f} MB answers  {mb(burst_peak):8.1f} MB peak, {mb(before_burst):.1f} MB before, "
      f"{mb(after_burst):.1f} MB 10 s after")
print(f"after burst / before        {after_burst / before_burst:8.2f}   (goal <= 1.5)")
print(f"other project's one row     p99 {alone_p99:.2f} ms alone, {loaded_p99:.2f} ms beside six heavy callers:"
      f" {loaded_p99 / alone_p99:.2f} x   (goal <= 3)")
PY
