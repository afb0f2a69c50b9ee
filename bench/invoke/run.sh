#!/usr/bin/env bash
# Invocation throughput: POST /ds/p/:key of a stored `SELECT … WHERE id = {{id}}` on the local
# PostgreSQL over HTTP (wrk, 16 connections), beside pgbench running the same SQL with 16 clients and
# a bare HTTP server running it straight over libpq (the bound of any HTTP layer here); then the same
# interface with a trivial output script. Prints TPS, p50/p99 and the ratios
# (goals: invocation ≥ 0.8 × pgbench; with the script ≥ 0.9 × without), and the CPU time each request
# costs the service and the platform stand-in. PROBE_OPLOG=1 adds a run without operation-log entries.
# BARE_BIN names another bare server binary than the one in the build folder.
#   bench/invoke/run.sh [build-dir]   (needs wrk, pgbench, and Redis/etcd/PostgreSQL on 127.0.0.1)
set -euo pipefail
BUILD=${1:-build}
DURATION=${DURATION:-10}
CONNS=${CONNS:-16}
THREADS=${THREADS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib/pg.sh"
BARE_BIN=${BARE_BIN:-$BUILD/bench/invoke/bench_invoke_bare_pg_server}
[[ -x $BARE_BIN ]] || { cmake -S "$ROOT" -B "$BUILD" -DDS_BUILD_BENCH=ON >/dev/null && cmake --build "$BUILD" --target bench_invoke_bare_pg_server; }
source "$ROOT/bench/lib/service.sh"
fresh_db ds_bench_invoke
items_fixture

start_service "$BUILD"

GROUP=$(pg_group bench)
make_interface() {  # <key> [output script]
  local setting='{"sendType":"query","rawMode":true,"sql":"SELECT id, name, amount FROM items WHERE id = {{id}}"'
  [[ -n ${2:-} ]] && setting+=',"outputScript":"'"$2"'"'
  curl -s "${H[@]}" -X POST "$URL/ds/interface" \
    -d '{"name":"'"$1"'","key":"'"$1"'","dataGroup":{"id":"'"$GROUP"'"},"setting":'"$setting"'}}' >/dev/null
}
make_interface plain
make_interface scripted 'function handler(r) { return r.data; }'
curl -sf "${H[@]}" -X POST "$URL/ds/p/plain" -d '{"id":1}' >/dev/null || { echo "invocation failed"; cat "$WORK/ds.out"; exit 1; }


printf '\\set id random(1, 10000)\nSELECT id, name, amount FROM items WHERE id = :id;\n' >"$WORK/select.sql"
PGOUT=$(pgbench -n -M simple -c "$CONNS" -j "$THREADS" -T "$DURATION" -f "$WORK/select.sql" "$DB" 2>&1 || true)
PGTPS=$(awk '/^tps/ {print $3; exit}' <<<"$PGOUT")
PGLAT=$(awk '/latency average/ {print $4 " " $5}' <<<"$PGOUT")
printf '%-22s %10s TPS   average latency %s\n' pgbench "$PGTPS" "$PGLAT"
if [[ -n ${PROBE_FRAME:-} ]]; then  # the frame alone on the same binary: a cached metadata read
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "${H[@]}" "$URL/ds/group/$GROUP")
  printf '%-22s %10s req/s\n' "GET /ds/group/:id" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
fi
# The bare server: HTTP/1.1 straight over libpq on the same database, one thread and connection per
# client; what it reaches is the most any HTTP layer in front of this PostgreSQL can reach here.
start_bare "$BARE_BIN" "host=$PGHOST port=$PGPORT user=$PGUSER password=$PGPASSWORD dbname=$DB"
MEASURED=("bare server:$BARE_PID")
measured bare "http://127.0.0.1:$BARE_PORT/"
kill "$BARE_PID" 2>/dev/null && wait "$BARE_PID" 2>/dev/null || true
# The service and the platform stand-in, which receives one operation-log entry per invocation.
MEASURED=("service:${PIDS[1]}" "platform stand-in:${PIDS[0]}")
measured invoke "$URL/ds/p/plain" "${H[@]}"
if [[ -n ${PROBE_OPLOG:-} ]]; then  # calls marked as coming from another service write no operation-log entry
  measured invoke-no-oplog "$URL/ds/p/plain" "${H[@]}" -H "Request-Type: service"
fi
measured invoke+script "$URL/ds/p/scripted" "${H[@]}"
python3 - "$PGTPS" "$(cat "$WORK/invoke.tps")" "$(cat "$WORK/invoke+script.tps")" "$(cat "$WORK/bare.tps")" <<'PY'
import sys
num = lambda t: float(t) if t else 0.0
pg, inv, scr, bare = map(num, sys.argv[1:5])
print(f"invoke / pgbench          {inv / pg:6.2f}   (goal >= 0.80)" if pg else "invoke / pgbench             n/a   (pgbench gave no result)")
print(f"with script / without     {scr / inv:6.2f}   (goal >= 0.90)" if inv else "with script / without        n/a")
print(f"bare HTTP+PG / pgbench    {bare / pg:6.2f}   (the bound of any HTTP layer on this machine)" if pg else "bare HTTP+PG / pgbench       n/a")
print(f"invoke / bare             {inv / bare:6.2f}" if bare else "invoke / bare                n/a")
PY
