#!/usr/bin/env bash
# Runs the service on a SQLite metadata file with its own ports, then tools/ds-grpc as the README uses
# it: listing and describing through reflection, the health check, a call with a project token, and a
# call without one, which must fail with the service's status and exit 1.
# usage: ds_grpc_check.sh <build dir>   (from the source directory; needs Redis and etcd running)
set -uo pipefail
BUILD=$1
TOOL=tools/ds-grpc
WORK=$(mktemp -d)
PID=""
cleanup() {
  [[ -n $PID ]] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- service output"
  tail -n 40 "$WORK/log"
  exit 1
}

# Two free ports below the kernel's ephemeral range.
free_port() {
  /usr/bin/python3 - <<'PY'
import random, socket
while True:
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        print(p)
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}
KEY=$(openssl rand -hex 32)
# Started on two free ports; another test may take one of them before the service binds it, so a
# service that ends at start-up is started again on others.
for attempt in 1 2 3; do
  HTTP_PORT=$(free_port)
  GRPC_PORT=$(free_port)
  ADDR=127.0.0.1:$GRPC_PORT
  env "App.ServerName=ds-grpc-check-$$" "App.Database.Sqlite3.Path=$WORK/meta.db" \
    "App.Server.HTTP.Port=$HTTP_PORT" "App.Server.GRPC.Port=$GRPC_PORT" \
    "App.JWTAuth.SigningKey=$KEY" "DS_SECRETS_KEY=$(openssl rand -base64 32)" \
    "$BUILD/bin/data-service" -c configs/config.yaml >"$WORK/log" 2>&1 &
  PID=$!
  # Ready once its own log says so (a health answer alone could come from another process).
  for _ in $(seq 300); do
    grep -q '数据库连接加载完毕' "$WORK/log" && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$PID" 2>/dev/null && grep -q '数据库连接加载完毕' "$WORK/log" && break
  wait "$PID" 2>/dev/null
  PID=""
done
[[ -n $PID ]] || fail "the service did not start"
for _ in $(seq 100); do
  "$TOOL" --addr "$ADDR" call grpc.health.v1.Health/Check 2>/dev/null | grep -q SERVING && break
  sleep 0.1
done

printf 'App:\n  JWTAuth: {SigningMethod: HS512, SigningKey: "%s", Expired: 600}\n  Root: {UserName: root}\n' "$KEY" \
  >"$WORK/token.yaml"
TOKEN=$("$BUILD/src/auth/ds-token" -c "$WORK/token.yaml" --project default) || fail "no token"

"$TOOL" --addr "$ADDR" list | grep -qx dataService.DataGroupService || fail "list"
"$TOOL" --addr "$ADDR" describe dataService.DataGroupService/Query | grep -q "bytes query = 1" || fail "describe"
"$TOOL" --addr "$ADDR" call grpc.health.v1.Health/Check | grep -q '"SERVING"' || fail "health"
"$TOOL" --addr "$ADDR" -H "authorization: $TOKEN" -H "x-request-project: default" \
  call dataService.DataGroupService/Query '{"query":"e30="}' | grep -q '"status": true' || fail "query with a token"
"$TOOL" --addr "$ADDR" call dataService.DataGroupService/Query 2>"$WORK/err"
status=$?
[[ $status -eq 1 ]] || fail "a call without a token exited $status"
grep -q "UNKNOWN (2)" "$WORK/err" || fail "a call without a token said: $(cat "$WORK/err")"
echo "ds-grpc: list, describe, health, calls with and without a token as expected"
