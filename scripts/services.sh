#!/usr/bin/env bash
# Starts (or stops) the local servers the tests and `make run` use, on 127.0.0.1 with data under
# $DS_SCRATCH (default /var/tmp/ds-services). Idempotent: a server that already answers is left alone.
#   scripts/services.sh start [redis etcd pg mysql cluster]   (default: all)
#   scripts/services.sh stop
# Ports and credentials (the tests read the same defaults from the environment, see tests/README):
#   Redis 127.0.0.1:6379; Redis Cluster 127.0.0.1:7101-7103; etcd 127.0.0.1:2379
#   PostgreSQL 127.0.0.1:5432 user postgres / postgres; MariaDB 127.0.0.1:3306 user ds / ds
set -euo pipefail
SCRATCH=${DS_SCRATCH:-/var/tmp/ds-services}
REDIS_PORT=${DS_REDIS_PORT:-6379}
ETCD_PORT=${DS_ETCD_PORT:-2379}
PG_PORT=${DS_PG_PORT:-5432}
MYSQL_PORT=${DS_MYSQL_PORT:-3306}
CLUSTER_PORTS=(7101 7102 7103)
mkdir -p "$SCRATCH"

wait_for() {  # wait_for <name> <command...>
  local name=$1; shift
  for _ in $(seq 1 150); do
    if "$@" >/dev/null 2>&1; then echo "$name: ready"; return 0; fi
    sleep 0.2
  done
  echo "$name: did not answer in 30 s" >&2
  return 1
}

start_redis() {
  if redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping >/dev/null 2>&1; then echo "redis: already running"; return; fi
  mkdir -p "$SCRATCH/redis"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --dir "$SCRATCH/redis" --daemonize yes \
    --save "" --appendonly no --logfile "$SCRATCH/redis/redis.log"
  wait_for redis redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping
}

start_cluster() {
  if redis-cli -h 127.0.0.1 -p "${CLUSTER_PORTS[0]}" cluster info 2>/dev/null | grep -q 'cluster_state:ok'; then
    echo "redis cluster: already running"; return
  fi
  for p in "${CLUSTER_PORTS[@]}"; do
    mkdir -p "$SCRATCH/cluster/$p"
    if ! redis-cli -h 127.0.0.1 -p "$p" ping >/dev/null 2>&1; then
      rm -f "$SCRATCH/cluster/$p/nodes.conf"
      redis-server --bind 127.0.0.1 --port "$p" --dir "$SCRATCH/cluster/$p" --daemonize yes --save "" \
        --appendonly no --cluster-enabled yes --cluster-config-file nodes.conf \
        --logfile "$SCRATCH/cluster/$p/redis.log"
    fi
    wait_for "redis $p" redis-cli -h 127.0.0.1 -p "$p" ping
  done
  local addrs=()
  for p in "${CLUSTER_PORTS[@]}"; do addrs+=("127.0.0.1:$p"); done
  redis-cli --cluster create "${addrs[@]}" --cluster-replicas 0 --cluster-yes >/dev/null
  wait_for "redis cluster" sh -c "redis-cli -h 127.0.0.1 -p ${CLUSTER_PORTS[0]} cluster info | grep -q cluster_state:ok"
}

start_etcd() {
  if etcdctl --endpoints "127.0.0.1:$ETCD_PORT" endpoint health >/dev/null 2>&1; then echo "etcd: already running"; return; fi
  mkdir -p "$SCRATCH/etcd"
  nohup etcd --name ds-local --data-dir "$SCRATCH/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$ETCD_PORT" --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --listen-peer-urls "http://127.0.0.1:$((ETCD_PORT + 1))" \
    --initial-advertise-peer-urls "http://127.0.0.1:$((ETCD_PORT + 1))" \
    --initial-cluster "ds-local=http://127.0.0.1:$((ETCD_PORT + 1))" \
    >"$SCRATCH/etcd/etcd.log" 2>&1 &
  echo $! >"$SCRATCH/etcd/pid"
  wait_for etcd etcdctl --endpoints "127.0.0.1:$ETCD_PORT" endpoint health
}

pg_bin() { ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1; }

start_pg() {
  if pg_isready -h 127.0.0.1 -p "$PG_PORT" >/dev/null 2>&1; then echo "postgres: already running"; return; fi
  local bin dir
  bin=$(pg_bin); dir="$SCRATCH/pg"
  mkdir -p "$dir"; chown postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    echo postgres >"$dir/pw"; chown postgres "$dir/pw"
    su postgres -c "$bin/initdb -D $dir/data -U postgres --pwfile=$dir/pw -A scram-sha-256 -E UTF8 --locale=C.UTF-8" >/dev/null
  fi
  mkdir -p "$dir/run"; chown postgres:postgres "$dir/run"
  su postgres -c "$bin/pg_ctl -D $dir/data -l $dir/pg.log -w -o \"-h 127.0.0.1 -p $PG_PORT -k $dir/run -c max_connections=300 -c fsync=off\" start" >/dev/null
  wait_for postgres pg_isready -h 127.0.0.1 -p "$PG_PORT"
}

start_mysql() {
  if mariadb-admin -h 127.0.0.1 -P "$MYSQL_PORT" -uds -pds ping >/dev/null 2>&1; then echo "mariadb: already running"; return; fi
  local dir="$SCRATCH/mysql"
  mkdir -p "$dir"
  local fresh=0
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --user=root --datadir="$dir/data" --auth-root-authentication-method=normal >/dev/null
    fresh=1
  fi
  nohup mariadbd --user=root --datadir="$dir/data" --socket="$dir/mysql.sock" --pid-file="$dir/mysql.pid" \
    --port="$MYSQL_PORT" --bind-address=127.0.0.1 --skip-name-resolve --max-connections=500 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci --innodb-flush-log-at-trx-commit=0 \
    --log-error="$dir/mysql.err" >/dev/null 2>&1 &
  wait_for mariadb mariadb-admin --socket="$dir/mysql.sock" ping
  if [ $fresh = 1 ] || ! mariadb-admin -h 127.0.0.1 -P "$MYSQL_PORT" -uds -pds ping >/dev/null 2>&1; then
    mariadb --socket="$dir/mysql.sock" -uroot <<'SQL'
CREATE USER IF NOT EXISTS 'ds'@'%' IDENTIFIED BY 'ds';
GRANT ALL PRIVILEGES ON *.* TO 'ds'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  fi
  wait_for "mariadb tcp" mariadb-admin -h 127.0.0.1 -P "$MYSQL_PORT" -uds -pds ping
}

stop_all() {
  redis-cli -h 127.0.0.1 -p "$REDIS_PORT" shutdown nosave >/dev/null 2>&1 || true
  for p in "${CLUSTER_PORTS[@]}"; do redis-cli -h 127.0.0.1 -p "$p" shutdown nosave >/dev/null 2>&1 || true; done
  [ -f "$SCRATCH/etcd/pid" ] && kill "$(cat "$SCRATCH/etcd/pid")" 2>/dev/null || true
  if [ -d "$SCRATCH/pg/data" ]; then su postgres -c "$(pg_bin)/pg_ctl -D $SCRATCH/pg/data -m fast stop" >/dev/null 2>&1 || true; fi
  [ -f "$SCRATCH/mysql/mysql.pid" ] && kill "$(cat "$SCRATCH/mysql/mysql.pid")" 2>/dev/null || true
  echo "stopped"
}

cmd=${1:-start}; shift || true
case "$cmd" in
  start)
    what=("$@"); [ ${#what[@]} -eq 0 ] && what=(redis cluster etcd pg mysql)
    for w in "${what[@]}"; do
      case "$w" in
        redis) start_redis ;; cluster) start_cluster ;; etcd) start_etcd ;; pg) start_pg ;; mysql) start_mysql ;;
        *) echo "unknown service $w" >&2; exit 2 ;;
      esac
    done ;;
  stop) stop_all ;;
  *) echo "usage: $0 start [redis cluster etcd pg mysql] | stop" >&2; exit 2 ;;
esac
