// The cheapest "REST over PostgreSQL" this machine can run: for every POST {"id":N} it runs
// SELECT id, name, amount FROM items WHERE id = $1 on the connection of the request's thread and
// answers the rows as a JSON array of strings. run.sh reads the invocation rate against it, since no
// HTTP layer in front of PostgreSQL can do better here.
//   bench_invoke_bare_pg_server <port> <conninfo>
#include <libpq-fe.h>

#include <cstdio>
#include <string>

#include "bare_server.h"

namespace {

void AppendQuoted(std::string& out, const char* s) {
  out += '"';
  for (; *s; ++s) {
    if (*s == '"' || *s == '\\') out += '\\';
    out += *s;
  }
  out += '"';
}

class PgHandler {
 public:
  explicit PgHandler(const std::string& conninfo) : conninfo_(conninfo) {}
  ~PgHandler() {
    if (conn_) PQfinish(conn_);
  }
  PgHandler(const PgHandler&) = delete;
  PgHandler& operator=(const PgHandler&) = delete;

  void Answer(const std::string& id, bare::Response& res) {
    res.set(bare::http::field::content_type, "application/json; charset=utf-8");
    // Opened on the first request, so a connection that never sends one costs PostgreSQL nothing.
    if (!conn_) conn_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      Fail(res, PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      return;
    }
    const char* params[] = {id.c_str()};
    PGresult* r = PQexecParams(conn_, "SELECT id, name, amount FROM items WHERE id = $1", 1, nullptr, params,
                               nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      Fail(res, PQresultErrorMessage(r));
      PQclear(r);
      if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
      return;
    }
    std::string& out = res.body();
    out = "[";
    int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      out += i ? ",{" : "{";
      for (int c = 0; c < cols; ++c) {
        if (c) out += ',';
        AppendQuoted(out, PQfname(r, c));
        out += ':';
        if (PQgetisnull(r, i, c))
          out += "null";
        else
          AppendQuoted(out, PQgetvalue(r, i, c));
      }
      out += '}';
    }
    out += ']';
    PQclear(r);
  }

 private:
  static void Fail(bare::Response& res, const char* message) {
    res.result(bare::http::status::internal_server_error);
    res.body() = "{\"error\":";
    AppendQuoted(res.body(), message);
    res.body() += '}';
  }
  std::string conninfo_;
  PGconn* conn_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <conninfo>\n", argv[0]);
    return 2;
  }
  bare::Serve<PgHandler>(static_cast<unsigned short>(std::stoi(argv[1])), std::string(argv[2]));
}
