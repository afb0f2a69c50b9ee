# Shared by the benchmark scripts (sourced): a work folder cleaned up on exit, free ports, and the
# service started on SQLite metadata beside the platform stand-in, with a project token.
#   source "$ROOT/bench/lib/service.sh"; start_service "$BUILD"   → PORT, URL, TOKEN, H (curl headers)
#   run_wrk <label> <script> <url> [wrk options...]                  → a result line, $WORK/<label>.tps
# $WORK/post.lua posts {"id": <1..10000>}.
# Callers may append their own processes to PIDS and clean-up commands to CLEANUP, set SERVICE_YAML
# to top-level configuration lines and SERVICE_ENV to settings given as environment entries
# ("App.Invoke.MaxRows=10").
SERVICE_ENV=()
WORK=$(mktemp -d)
PIDS=()
CLEANUP=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [[ -n $p ]] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for c in "${CLEANUP[@]:-}"; do [[ -n $c ]] && eval "$c" >/dev/null 2>&1 || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_service <build-dir>: the platform stand-in and the service, logging at errors only.
start_service() {
  local build=$1 suffix=$$
  "$build/bin/platform-stub" --seed "$ROOT/tools/platform_seed.json" --project-name "project-bench-$suffix" \
    --core-name "core-bench-$suffix" >"$WORK/stub.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [[ -s $WORK/stub.out ]] && break; sleep 0.1; done
  PORT=$(free_port)
  local key
  key=bench-signing-key-$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  cat >"$WORK/c.yaml" <<YAML
App:
  ServerName: ds-bench-$suffix
  LocaleDir: $ROOT/locales
  Etcd: {Endpoints: [127.0.0.1:2379], DialTimeout: 5}
  Redis: {Addrs: [127.0.0.1:6379]}
  Log: {Level: 1}
  Database: {DBType: sqlite3, Sqlite3: {Path: $WORK/meta.db}}
  JWTAuth: {SigningMethod: HS512, SigningKey: $key, Expired: 86400}
  Server: {HTTP: {Host: 127.0.0.1, Port: $PORT}}
  API: {Type: tenant, AK: local-tenant-ak, SK: local-tenant-sk, Services: {project: project-bench-$suffix, core: core-bench-$suffix}}
  Script: {PackagesDir: $ROOT/packages}
  Sources: {SqliteFolder: $WORK/sources}
  Invoke: {Egress: {Allow: [127.0.0.0/8]}}
YAML
  # Top-level settings a caller adds (for example "SQLDebug: true").
  [[ -n ${SERVICE_YAML:-} ]] && printf '%s\n' "$SERVICE_YAML" >>"$WORK/c.yaml"
  env "${SERVICE_ENV[@]}" "$build/bin/data-service" -c "$WORK/c.yaml" >"$WORK/ds.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 300); do grep -q '数据库连接加载完毕' "$WORK/ds.out" 2>/dev/null && break; sleep 0.1; done
  printf 'App:\n  JWTAuth: {SigningMethod: HS512, SigningKey: "%s", Expired: 86400}\n' "$key" >"$WORK/token.yaml"
  TOKEN=$("$build/src/auth/ds-token" -c "$WORK/token.yaml" --project default)
  H=(-H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json")
  URL=http://127.0.0.1:$PORT
}

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
request = function()
  return wrk.format(nil, nil, nil, string.format('{"id":%d}', math.random(1, 10000)))
end
LUA

# warm_up <script> <url> [wrk options...]: WARMUP seconds (default 2) of the load a run is about to
# measure, not counted: the first requests open the servers' database connections, which would
# otherwise make the tail latencies.
warm_up() {
  local script=$1 url=$2
  shift 2
  ((${WARMUP:-2} > 0)) || return 0
  wrk -t"$THREADS" -c"$CONNS" -d"${WARMUP:-2}s" -s "$script" "$@" "$url" >/dev/null
}
# run_wrk <label> <script> <url> [wrk options...]: THREADS, CONNS, DURATION, after a warm-up; prints TPS,
# p50 and p99.
run_wrk() {
  local label=$1 script=$2 url=$3 out
  shift 3
  warm_up "$script" "$url" "$@"
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$script" "$@" "$url")
  local rps p50 p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-22s %10s TPS   p50 %8s   p99 %8s%s\n' "$label" "$rps" "$p50" "$p99" "${non2xx:+   non-2xx: $non2xx}"
  echo "$rps" >"$WORK/$label.tps"
}

# measured <label> <url> [wrk options...]: run_wrk on $WORK/post.lua plus the CPU time per request of
# each process in MEASURED ("name:pid" entries): on a small shared machine throughput follows these,
# not the latencies.
MEASURED=()
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
measured() {
  local label=$1 url=$2 m i=0 before=() spent=()
  shift 2
  warm_up "$WORK/post.lua" "$url" "$@"
  for m in "${MEASURED[@]}"; do before+=("$(ticks "${m##*:}")"); done
  WARMUP=0 run_wrk "$label" "$WORK/post.lua" "$url" "$@"
  for m in "${MEASURED[@]}"; do spent+=("${m%:*}" $(($(ticks "${m##*:}") - before[i++]))); done
  python3 - "$(cat "$WORK/$label.tps")" "$DURATION" "$(getconf CLK_TCK)" "${spent[@]}" <<'PY'
import sys
rps, secs, hz = (float(a or 0) for a in sys.argv[1:4])
n = rps * secs
pairs = zip(sys.argv[4::2], sys.argv[5::2])
if n:
    print(f"{'':22s} CPU per request: " + "   ".join(f"{name} {float(t) / hz / n * 1e6:6.0f} us" for name, t in pairs))
PY
}

# start_bare <binary> [arguments...]: starts a bare server (bench/lib/bare_server.h) on a free port
# with the arguments after the port, waits until it answers; sets BARE_PORT and BARE_PID.
start_bare() {
  local bin=$1
  shift
  BARE_PORT=$(free_port)
  "$bin" "$BARE_PORT" "$@" >"$WORK/bare-$BARE_PORT.out" 2>&1 &
  BARE_PID=$!
  PIDS+=("$BARE_PID")
  for _ in $(seq 100); do curl -sf -X POST "http://127.0.0.1:$BARE_PORT/" -d '{"id":1}' >/dev/null && break; sleep 0.05; done
}
