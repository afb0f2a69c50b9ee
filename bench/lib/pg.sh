# Shared by the benchmarks that compare the service with pgbench (sourced after setting BUILD): the
# local PostgreSQL's connection settings for psql and pgbench, the tools they need, and the programs
# the service benchmarks run (built when missing).
PGHOST=${DS_TEST_PG_HOST:-127.0.0.1} PGPORT=${DS_TEST_PG_PORT:-5432}
PGUSER=${DS_TEST_PG_USER:-postgres} PGPASSWORD=${DS_TEST_PG_PASSWORD:-postgres}
export PGHOST PGPORT PGUSER PGPASSWORD
for t in wrk pgbench psql curl; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
[[ -x $BUILD/bin/data-service && -x $BUILD/bin/platform-stub && -x $BUILD/src/auth/ds-token ]] ||
  cmake --build "$BUILD" --target data-service platform-stub ds-token
