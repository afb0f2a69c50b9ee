#!/usr/bin/env bash
# HTTP frame throughput: wrk over loopback on GET /ds/group/:id (token check, full middleware chain, no
# database work), without and with the Redis rate limit, beside a minimal Beast server doing nothing;
# then the same read through the real service binary on a stored group with the model cache warm.
#   bench/http/run.sh [build-dir]     (needs wrk and curl; the rate-limit and service runs need Redis on
#                                      127.0.0.1:6379, the service run also etcd on 127.0.0.1:2379)
# Prints requests per second and p99 latency of each, and each one's share of the ceiling (goals: frame
# ≥ 70%, frame with the rate limit ≥ 50%, the service's cached read ≥ 50%).
set -euo pipefail
BUILD=${1:-build}
DURATION=${DURATION:-5s}
CONNS=${CONNS:-32}
THREADS=${THREADS:-2}
REDIS=${DS_TEST_REDIS:-127.0.0.1:6379}
FRAME=$BUILD/bench/http/bench_http_frame_server
CEIL=$BUILD/bench/http/bench_http_ceiling_server
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
for t in wrk curl; do command -v $t >/dev/null || { echo "$t is not installed (apt-get install $t)"; exit 1; }; done
[[ -x $FRAME && -x $CEIL ]] || { cmake -S "$ROOT" -B "$BUILD" -DDS_BUILD_BENCH=ON >/dev/null && cmake --build "$BUILD" --target bench_http_frame_server bench_http_ceiling_server; }
[[ -x $BUILD/bin/data-service && -x $BUILD/bin/platform-stub && -x $BUILD/src/auth/ds-token ]] ||
  cmake --build "$BUILD" --target data-service platform-stub ds-token
# The work folder, PIDS and their clean-up on exit, free_port and start_service.
source "$ROOT/bench/lib/service.sh"

# run_wrk <label> <server pid> <url> [wrk options...]: ROUNDS runs of wrk; prints each one's requests per
# second, p99 and the server's CPU time per request, and keeps the median requests per second.
ROUNDS=${ROUNDS:-3}
run_wrk() {
  local label=$1 pid=$2 url=$3
  shift 3
  local all=()
  for _ in $(seq "$ROUNDS"); do
    local t0 t1 out rps p99 n non2xx
    t0=$(ticks "$pid")
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" "$url")
    t1=$(ticks "$pid")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    printf '%-28s %12s req/s   p99 %8s   server CPU %5s us/request%s\n' "$label" "$rps" "$p99" \
      "$(( (t1 - t0) * 1000000 / $(getconf CLK_TCK) / (n > 0 ? n : 1) ))" "${non2xx:+   non-2xx: $non2xx}"
    all+=("$rps")
  done
  printf '%s\n' "${all[@]}" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}' >"$WORK/$label.rps"
}

# start_frame <port> [options] → sets TOKEN and PROJECT
start_frame() {
  local port=$1; shift
  local out; out=$(mktemp)
  "$FRAME" "$port" "$@" >"$out" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.05; done
  read -r TOKEN PROJECT <"$out"
  rm -f "$out"
}

CPORT=$(free_port)
"$CEIL" "$CPORT" 2 & PIDS+=($!)
CEIL_PID=$!
sleep 0.3
run_wrk ceiling "$CEIL_PID" "http://127.0.0.1:$CPORT/ds/group/1"

FPORT=$(free_port)
start_frame "$FPORT"
run_wrk frame "${PIDS[-1]}" "http://127.0.0.1:$FPORT/ds/group/1" -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT"

RPORT=$(free_port)
start_frame "$RPORT" --rate-limit "$REDIS"
run_wrk frame+ratelimit "${PIDS[-1]}" "http://127.0.0.1:$RPORT/ds/group/1" -H "Authorization: Bearer $TOKEN" \
  -H "x-request-project: $PROJECT"

# The real service on SQLite metadata: one stored group, read once so that the model cache holds it,
# then read by every request (token check, middleware chain, cache hit, JSON answer).
start_service "$BUILD"
GROUP=$(curl -s "${H[@]}" -X POST "$URL/ds/group" \
  -d '{"name":"bench-cached","type":"http","setting":{"baseUrl":"http://127.0.0.1:1"}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["InsertedID"])') ||
  { echo "creating the group failed"; cat "$WORK/ds.out"; exit 1; }
curl -sf "${H[@]}" "$URL/ds/group/$GROUP" >/dev/null || { echo "reading the group failed"; exit 1; }
run_wrk service-cached-group "${PIDS[-1]}" "$URL/ds/group/$GROUP" -H "Authorization: Bearer $TOKEN"

WORK=$WORK python3 - <<'PY'
import os
work = os.environ['WORK']
c = float(open(f'{work}/ceiling.rps').read())
goals = {'frame': 70, 'frame+ratelimit': 50, 'service-cached-group': 50}
for label, goal in goals.items():
    v = float(open(f'{work}/{label}.rps').read())
    print(f'{label:<28} {100 * v / c:6.1f}% of the ceiling (goal >= {goal}%)')
PY
