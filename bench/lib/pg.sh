# Shared by the benchmarks that compare the service with pgbench (sourced after setting BUILD): the
# local PostgreSQL's connection settings for psql and pgbench, the tools they need, and the programs
# the service benchmarks run (built when missing).
PGHOST=${DS_TEST_PG_HOST:-127.0.0.1} PGPORT=${DS_TEST_PG_PORT:-5432}
PGUSER=${DS_TEST_PG_USER:-postgres} PGPASSWORD=${DS_TEST_PG_PASSWORD:-postgres}
export PGHOST PGPORT PGUSER PGPASSWORD
for t in wrk pgbench psql curl; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
[[ -x $BUILD/bin/data-service && -x $BUILD/bin/platform-stub && -x $BUILD/src/auth/ds-token ]] ||
  cmake --build "$BUILD" --target data-service platform-stub ds-token

# fresh_db <prefix>: a database of this run in DB, dropped on exit (call after sourcing service.sh).
fresh_db() {
  DB=$1_$$
  CLEANUP+=("psql -q -d postgres -c 'DROP DATABASE IF EXISTS $DB WITH (FORCE)'")
  psql -q -d postgres -c "CREATE DATABASE $DB" >/dev/null
}
# items_fixture: 10000 rows keyed by id in table items of DB.
items_fixture() {
  psql -q -d "$DB" -c "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, amount NUMERIC(10,2));
    INSERT INTO items SELECT g, 'item ' || g, g / 100.0 FROM generate_series(1, 10000) g" >/dev/null
}
# pg_group <name>: creates a "db" group on DB through the running service; prints its id.
pg_group() {
  curl -s "${H[@]}" -X POST "$URL/ds/group" -d '{"name":"'"$1"'","type":"db","setting":{"driverType":"Postgres",
    "ip":"'"$PGHOST"'","port":'"$PGPORT"',"username":"'"$PGUSER"'","password":"'"$PGPASSWORD"'","dbName":"'"$DB"'"}}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["InsertedID"])'
}
