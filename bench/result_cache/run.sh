#!/usr/bin/env bash
# Shared query results. 16 connections invoke one query interface with the same arguments against a
# 5 ms statement (pg_sleep(0.005)) on the local PostgreSQL, with identical queries collapsed (the
# default) and without (App.ResultCache.Collapse false): prints the answers per second and the
# statements PostgreSQL ran per second (counted by a sequence the statement advances), and how many
# times fewer statements collapsing runs (goal: at least 10× fewer at the same answers per second).
# Then, with a 1 s result lifetime (setting.cache.ttlSec), the invocation throughput as a share of a
# cached group read through the same service (goal ≥ 0.8). PROBE_OPLOG=1 adds the kept run without
# operation-log entries.
# One project's calls run 16 at a time here (App.Invoke.MaxConcurrentPerProject), as many as the
# connections: with the default a quarter of the workers run and the rest queue behind them.
#   bench/result_cache/run.sh [build-dir]   (needs wrk, psql, and Redis/etcd/PostgreSQL on 127.0.0.1)
set -euo pipefail
BUILD=${1:-build}
DURATION=${DURATION:-10}
CONNS=${CONNS:-16}
THREADS=${THREADS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib/pg.sh"
source "$ROOT/bench/lib/service.sh"
fresh_db ds_bench_results
psql -q -d "$DB" -c "CREATE SEQUENCE runs" >/dev/null
runs() { psql -qtA -d "$DB" -c "SELECT last_value FROM runs"; }

cat >"$WORK/same.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"id": 1}'
LUA

# one_mode <label> [settings...]: the service with the settings, the interfaces, one measured run;
# prints answers/s and statements/s and leaves them in $WORK/<label>.{tps,sps}.
one_mode() {
  local label=$1
  shift
  SERVICE_ENV=("App.Invoke.MaxConcurrentPerProject=$CONNS" "$@")
  rm -f "$WORK"/meta.db*  # each mode starts on empty metadata
  start_service "$BUILD"
  local group
  group=$(pg_group "bench-$label")
  for spec in 'slow|0' 'kept|1'; do
    local key=${spec%|*} ttl=${spec#*|}
    curl -s "${H[@]}" -X POST "$URL/ds/interface" -d '{"name":"'"$key"'","key":"'"$key"'","dataGroup":{"id":"'"$group"'"},
      "setting":{"sendType":"query","rawMode":true,"sql":"SELECT nextval('"'"'runs'"'"') AS n, {{id}} AS id FROM pg_sleep(0.005)",
      "cache":{"ttlSec":'"$ttl"'}}}' >/dev/null
  done
  curl -sf "${H[@]}" -X POST "$URL/ds/p/slow" -d '{"id":1}' >/dev/null || { echo "invocation failed"; cat "$WORK/ds.out"; exit 1; }
  WARMUP=1 warm_up "$WORK/same.lua" "$URL/ds/p/slow" "${H[@]}"
  local before after
  before=$(runs)
  WARMUP=0 run_wrk "$label" "$WORK/same.lua" "$URL/ds/p/slow" "${H[@]}"
  after=$(runs)
  python3 -c "print(f'{\"\":22s} statements run: {($after - $before) / $DURATION:.0f}/s')"
  python3 -c "print(($after - $before) / $DURATION)" >"$WORK/$label.sps"
  if [[ $label == collapsed ]]; then
    run_wrk kept-1s "$WORK/same.lua" "$URL/ds/p/kept" "${H[@]}"
    if [[ -n ${PROBE_OPLOG:-} ]]; then  # calls marked as coming from another service write no operation-log entry
      run_wrk kept-1s-no-oplog "$WORK/same.lua" "$URL/ds/p/kept" "${H[@]}" -H "Request-Type: service"
    fi
    : >"$WORK/get.lua"
    run_wrk group-read "$WORK/get.lua" "$URL/ds/group/$group" "${H[@]}"
  fi
  kill "${PIDS[@]}" 2>/dev/null && wait "${PIDS[@]}" 2>/dev/null || true
  PIDS=()
}

one_mode uncollapsed "App.ResultCache.Collapse=false"
one_mode collapsed
python3 - "$WORK" <<'PY'
import sys
w = sys.argv[1]
read = lambda name: float(open(f"{w}/{name}").read().strip() or 0)
tps_off, tps_on = read("uncollapsed.tps"), read("collapsed.tps")
sps_off, sps_on = read("uncollapsed.sps"), read("collapsed.sps")
fewer = sps_off / sps_on if sps_on else float("inf")
print(f"statements without / with collapsing: {fewer:.1f}x fewer (goal >= 10) at answers/s "
      f"{tps_on:.0f} vs {tps_off:.0f} ({tps_on / tps_off if tps_off else 0:.2f} of without)")
kept, group = read("kept-1s.tps"), read("group-read.tps")
print(f"kept results (1 s lifetime) / cached group read: {kept / group if group else 0:.2f} (goal >= 0.8)")
PY
