#!/usr/bin/env bash
# HTTP frame throughput: wrk over loopback on GET /ds/group/:id (token check, full middleware chain, no
# database work), without and with the Redis rate limit, beside a minimal Beast server doing nothing.
#   bench/http/run.sh [build-dir]     (needs wrk; the rate-limit run needs Redis on 127.0.0.1:6379)
# Prints requests per second and p99 latency of each, and the frame's share of the ceiling (goal ≥ 70%).
set -euo pipefail
BUILD=${1:-build}
DURATION=${DURATION:-5s}
CONNS=${CONNS:-32}
THREADS=${THREADS:-2}
REDIS=${DS_TEST_REDIS:-127.0.0.1:6379}
FRAME=$BUILD/bench/http/bench_http_frame_server
CEIL=$BUILD/bench/http/bench_http_ceiling_server
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
[[ -x $FRAME && -x $CEIL ]] || cmake --build "$BUILD" --target bench_http_frame_server bench_http_ceiling_server

PIDS=()
cleanup() { for p in "${PIDS[@]:-}"; do [[ -n $p ]] && kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run_wrk <label> <url> [wrk options...] → "label rps p99"
run_wrk() {
  local label=$1 url=$2
  shift 2
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" "$url")
  local rps p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-28s %12s req/s   p99 %8s%s\n' "$label" "$rps" "$p99" "${non2xx:+   non-2xx: $non2xx}"
  echo "$rps" >"/tmp/ds-bench-http-$label.rps"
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
sleep 0.3
run_wrk ceiling "http://127.0.0.1:$CPORT/ds/group/1"

FPORT=$(free_port)
start_frame "$FPORT"
run_wrk frame "http://127.0.0.1:$FPORT/ds/group/1" -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT"

RPORT=$(free_port)
start_frame "$RPORT" --rate-limit "$REDIS"
run_wrk frame+ratelimit "http://127.0.0.1:$RPORT/ds/group/1" -H "Authorization: Bearer $TOKEN" \
  -H "x-request-project: $PROJECT"

python3 - <<'PY'
c = float(open('/tmp/ds-bench-http-ceiling.rps').read())
for label in ('frame', 'frame+ratelimit'):
    v = float(open(f'/tmp/ds-bench-http-{label}.rps').read())
    print(f'{label:<28} {100 * v / c:6.1f}% of the ceiling (goal >= 70% for the frame)')
PY
rm -f /tmp/ds-bench-http-*.rps
