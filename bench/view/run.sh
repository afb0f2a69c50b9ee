#!/usr/bin/env bash
# Live view preview throughput: POST /ds/view/preview?mode=live over HTTP (wrk) grouping a 100000-row
# PostgreSQL table into 1000 groups (SUM per group), beside pgbench running the statement the preview
# generated, with the same number of clients. Prints TPS, latencies and the ratio (goal ≥ 0.85).
#   bench/view/run.sh [build-dir]   (needs wrk, pgbench, and Redis/etcd/PostgreSQL on 127.0.0.1)
set -euo pipefail
BUILD=${1:-build}
DURATION=${DURATION:-10}
CONNS=${CONNS:-4}
THREADS=${THREADS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib/pg.sh"
source "$ROOT/bench/lib/service.sh"
fresh_db ds_bench_view

# The fixture: 100000 sales rows over 1000 regions.
psql -q -d "$DB" -c "CREATE TABLE sales (id INTEGER PRIMARY KEY, region TEXT, amount DOUBLE PRECISION);
  INSERT INTO sales SELECT g, 'region ' || (g % 1000), (g % 97) / 4.0 FROM generate_series(1, 100000) g;
  ANALYZE sales" >/dev/null

SERVICE_YAML="SQLDebug: true" start_service "$BUILD"
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

GROUP=$(pg_group bench)
DATASET=$(curl -s "${H[@]}" -X POST "$URL/ds/dataset/table" -d '{"name":"sales","datasetType":"table",
  "dataSourceId":"'"$GROUP"'","syncMode":1,"config":{"table":"sales"}}' | json '["id"]')
BODY='{"datasetId":"'"$DATASET"'","config":{"group":["region"],"fields":[{"name":"amount","alias":"合计","option":{"aggregator":"SUM"}}],"echartType":"bar"}}'
ANSWER=$(curl -sf "${H[@]}" -X POST "$URL/ds/view/preview?mode=live" -d "$BODY") ||
  { echo "preview failed"; cat "$WORK/ds.out"; exit 1; }
ROWS=$(json '["data"].__len__()' <<<"$ANSWER")
SQL=$(json '["sql"]' <<<"$ANSWER")
echo "statement ($ROWS groups): $SQL"

printf '%s;\n' "$SQL" >"$WORK/view.sql"
PGOUT=$(pgbench -n -M simple -c "$CONNS" -j "$THREADS" -T "$DURATION" -f "$WORK/view.sql" "$DB" 2>&1 || true)
PGTPS=$(awk '/^tps/ {print $3; exit}' <<<"$PGOUT")
PGLAT=$(awk '/latency average/ {print $4 " " $5}' <<<"$PGOUT")
printf '%-22s %10s TPS   average latency %s\n' pgbench "$PGTPS" "$PGLAT"

cat >"$WORK/preview.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$BODY]]
LUA
run_wrk live-preview "$WORK/preview.lua" "$URL/ds/view/preview?mode=live" "${H[@]}"
python3 - "$PGTPS" "$(cat "$WORK/live-preview.tps")" <<'PY'
import sys
num = lambda t: float(t) if t else 0.0
pg, view = map(num, sys.argv[1:3])
print(f"live preview / pgbench    {view / pg:6.2f}   (goal >= 0.85)" if pg else "live preview / pgbench       n/a   (pgbench gave no result)")
PY
