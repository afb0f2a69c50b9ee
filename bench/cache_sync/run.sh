#!/usr/bin/env bash
# Two instances over one metadata database and one Redis, as behind a load balancer: instance A changes
# an interface's statement 200 times; after each change is acknowledged, instance B is asked until it
# answers with the new statement. Prints the p50, p99 and largest time from A's acknowledgement to
# B's new answer (goal: p99 at most 100 ms, never over 1 s; the model cache keeps entries 60 s).
#   bench/cache_sync/run.sh [build-dir]   (needs Redis and etcd on 127.0.0.1)
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib/service.sh"
start_service "$BUILD"
PORT_A=$PORT
PORT_B=$(free_port)
# The same configuration (server name, metadata file, signing key) on another port.
sed "s/Port: $PORT_A}/Port: $PORT_B}/" "$WORK/c.yaml" >"$WORK/c2.yaml"
"$BUILD/bin/data-service" -c "$WORK/c2.yaml" >"$WORK/ds2.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do grep -q '数据库连接加载完毕' "$WORK/ds2.out" 2>/dev/null && break; sleep 0.1; done

mkdir -p "$WORK/sources"
python3 - "$WORK/sources/s.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE t (a INTEGER)")
db.execute("INSERT INTO t VALUES (1)")
db.commit()
PY
GROUP=$(curl -s "${H[@]}" -X POST "http://127.0.0.1:$PORT_A/ds/group" \
  -d '{"name":"sync","type":"db","setting":{"driverType":"SQLite3","filePath":"'"$WORK/sources/s.db"'"}}' |
  sed 's/.*"InsertedID":"\([^"]*\)".*/\1/')
IFACE=$(curl -s "${H[@]}" -X POST "http://127.0.0.1:$PORT_A/ds/interface" \
  -d '{"name":"v","key":"v","dataGroup":{"id":"'"$GROUP"'"},"setting":{"sendType":"query","rawMode":true,"sql":"SELECT 0 AS v FROM t"}}' |
  sed 's/.*"InsertedID":"\([^"]*\)".*/\1/')

python3 - "$PORT_A" "$PORT_B" "$TOKEN" "$IFACE" <<'PY'
import http.client, json, sys, time
port_a, port_b, token, iface = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
a = http.client.HTTPConnection("127.0.0.1", port_a)
b = http.client.HTTPConnection("127.0.0.1", port_b)

def call(conn, method, path, body):
    conn.request(method, path, body=json.dumps(body), headers=headers)
    r = conn.getresponse()
    return r.status, r.read()

def value_on_b():
    status, body = call(b, "POST", "/ds/p/v", {})
    if status != 200:
        return None
    data = json.loads(body).get("data") or []
    return str(data[0][0]) if data else None  # SQLite gives an untyped literal as text

assert value_on_b() == "0", "B does not answer the first statement"
times = []
for i in range(1, 201):
    setting = {"sendType": "query", "rawMode": True, "sql": "SELECT %d AS v FROM t" % i}
    status, body = call(a, "PATCH", "/ds/interface/" + iface, {"setting": setting})
    assert status == 200, body
    acknowledged = time.monotonic()
    while value_on_b() != str(i):
        if time.monotonic() - acknowledged > 10:
            sys.exit("B still answers the old statement 10 s after change %d" % i)
    times.append((time.monotonic() - acknowledged) * 1000)
times.sort()
p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print("changes through A answered by B: p50 %.1f ms, p99 %.1f ms, max %.1f ms over %d changes"
      "   (goal: p99 <= 100 ms, max <= 1000 ms)" % (p(0.5), p(0.99), times[-1], len(times)))
PY
