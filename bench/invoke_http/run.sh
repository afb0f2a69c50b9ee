#!/usr/bin/env bash
# Invocation of an "http" interface: POST /ds/p/:key whose upstream is a minimal local Beast server
# (GET /items/{{id}}), driven by wrk at 16 connections, beside wrk straight to the same upstream and
# through a bare relay (Beast in front of libcurl, the bound of any two-hop HTTP layer here).
# Prints TPS, p50/p99 and the ratio (goal: invocation >= 0.6 x direct; two hops against one).
#   bench/invoke_http/run.sh [build-dir]   (needs wrk, curl, and Redis/etcd on 127.0.0.1)
# PROBE_FRAME=1 also measures the frame alone (a cached metadata read); NO_OPLOG=1 sends the
# invocations as a service ("Request-Type: service"), which writes no operation-log entry. RELAY_BIN
# names another bare relay binary than the one in the build folder.
set -euo pipefail
BUILD=${1:-build}
DURATION=${DURATION:-10}
CONNS=${CONNS:-16}
THREADS=${THREADS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
for t in wrk curl; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
UPSTREAM_BIN=$BUILD/bench/http/bench_http_ceiling_server
RELAY_BIN=${RELAY_BIN:-$BUILD/bench/invoke_http/bench_invoke_http_bare_relay_server}
[[ -x $BUILD/bin/data-service && -x $BUILD/bin/platform-stub && -x $BUILD/src/auth/ds-token && -x $UPSTREAM_BIN ]] ||
  { cmake -S "$ROOT" -B "$BUILD" -DDS_BUILD_BENCH=ON >/dev/null && cmake --build "$BUILD" --target data-service platform-stub ds-token bench_http_ceiling_server; }
[[ -x $RELAY_BIN ]] || { cmake -S "$ROOT" -B "$BUILD" -DDS_BUILD_BENCH=ON >/dev/null && cmake --build "$BUILD" --target bench_invoke_http_bare_relay_server; }

source "$ROOT/bench/lib/service.sh"

UPORT=$(free_port)
"$UPSTREAM_BIN" "$UPORT" 1 >"$WORK/upstream.out" 2>&1 &
PIDS+=($!)
UPSTREAM_PID=$!

start_service "$BUILD"

GROUP=$(curl -s "${H[@]}" -X POST "$URL/ds/group" \
  -d '{"name":"bench-http","type":"http","setting":{"baseUrl":"http://127.0.0.1:'"$UPORT"'","headers":[{"key":"X-Bench","value":"1"}]}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["InsertedID"])')
curl -s "${H[@]}" -X POST "$URL/ds/interface" -d '{"name":"items","key":"items","dataGroup":{"id":"'"$GROUP"'"},
  "setting":{"method":"GET","url":"/items/{{id}}"}}' >/dev/null
curl -sf "${H[@]}" -X POST "$URL/ds/p/items" -d '{"id":1}' >/dev/null || { echo "invocation failed"; cat "$WORK/ds.out"; exit 1; }

cat >"$WORK/get.lua" <<'LUA'
request = function()
  return wrk.format("GET", string.format('/items/%d', math.random(1, 10000)))
end
LUA

run_wrk direct "$WORK/get.lua" "http://127.0.0.1:$UPORT/"
if [[ -n ${PROBE_FRAME:-} ]]; then  # the frame alone on the same binary: a cached metadata read
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "${H[@]}" "$URL/ds/group/$GROUP")
  printf '%-22s %10s req/s\n' "GET /ds/group/:id" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
fi
# The bare relay: what it reaches is the most any HTTP layer with a second hop can reach here.
start_bare "$RELAY_BIN" "http://127.0.0.1:$UPORT"
MEASURED=("bare relay:$BARE_PID" "upstream:$UPSTREAM_PID")
measured "bare relay" "http://127.0.0.1:$BARE_PORT/"
kill "$BARE_PID" 2>/dev/null && wait "$BARE_PID" 2>/dev/null || true
run_wrk invoke "$WORK/post.lua" "$URL/ds/p/items" "${H[@]}" ${NO_OPLOG:+-H "Request-Type: service"}
python3 - "$(cat "$WORK/direct.tps")" "$(cat "$WORK/invoke.tps")" "$(cat "$WORK/bare relay.tps")" <<'PY'
import sys
num = lambda t: float(t) if t else 0.0
direct, inv, relay = map(num, sys.argv[1:4])
print(f"invoke / direct           {inv / direct:6.2f}   (goal >= 0.60)" if direct else "invoke / direct              n/a")
print(f"bare relay / direct       {relay / direct:6.2f}   (the bound of any two-hop HTTP layer on this machine)" if direct else "bare relay / direct          n/a")
print(f"invoke / bare relay       {inv / relay:6.2f}" if relay else "invoke / bare relay          n/a")
PY
