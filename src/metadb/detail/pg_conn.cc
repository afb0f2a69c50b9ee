// PostgreSQL connection over libpq. Statements are sent asynchronously so that the call's Ctx can
// cancel them; errors read "ERROR: <message> (SQLSTATE <code>)". Parameters go as text of unknown
// type, so the server types each by its use; the session's time zone is the process's local offset
// so that zone-less time texts mean local time as on the other databases.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <ctime>

#include "metadb/detail/conn.h"

namespace ds::metadb::detail {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Builds the error text from the result's own fields. The non-localized severity keeps the prefix
// in English whatever the server's language. With no primary message, libpq's complete text is
// used, trimmed of its trailing newline.
std::string ResultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!msg) return Trim(PQresultErrorMessage(r));
  return fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", msg, code ? code : "");
}

Value Cell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value{};
  const char* p = PQgetvalue(r, row, col);
  const int n = PQgetlength(r, row, col);
  std::string s(p, static_cast<size_t>(n));
  // These are the fixed type OIDs of PostgreSQL's built-in types. A type not listed, such as json
  // or uuid, reaches the caller as the server's text.
  switch (PQftype(r, col)) {
    case 16:  // bool
      return s == "t";
    case 20:
    case 21:
    case 23:  // int8, int2, int4
      return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
    case 700:
    case 701:
    case 1700:  // float4, float8, numeric
      return std::strtod(s.c_str(), nullptr);
    case 1114:
    case 1184:  // timestamp, timestamptz
      // Time text that cannot be parsed is passed on as a string, so one odd cell does not fail
      // the whole query.
      if (auto t = ParseTimeText(s)) return *t;
      return s;
    default:
      return s;
  }
}

// A null has no text form and ends as an empty string here; Run sends a null pointer for it
// instead, which keeps NULL apart from ''.
std::string ParamText(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* t = std::get_if<Time>(&v)) return FormatLocalTimeWithZone(*t);
  return {};
}

class PgConn final : public Conn {
 public:
  // Takes ownership of c, which the destructor closes.
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  Result<int64_t> Exec(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) override {
    DS_ASSIGN_OR_RETURN(auto r, Run(ctx, sql, args));
    const char* n = PQcmdTuples(r.get());
    // libpq gives an empty string for commands that affect no rows, such as SET, and that counts
    // as 0.
    return static_cast<int64_t>(n && *n ? std::strtoll(n, nullptr, 10) : 0);
  }

  Result<QueryResult> Query(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) override {
    DS_ASSIGN_OR_RETURN(auto r, Run(ctx, sql, args));
    QueryResult out;
    const int nf = PQnfields(r.get());
    const int nt = PQntuples(r.get());
    for (int c = 0; c < nf; ++c) out.columns.emplace_back(PQfname(r.get(), c));
    out.rows.reserve(nt);
    for (int i = 0; i < nt; ++i) {
      std::vector<Value> row;
      row.reserve(nf);
      for (int c = 0; c < nf; ++c) row.push_back(Cell(r.get(), i, c));
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  // An open or failed transaction, or a statement still in progress, makes the connection
  // unhealthy, so Pool closes it instead of lending it to the next caller.
  bool Healthy() const override {
    return PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
  }

 private:
  using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

  Result<ResultPtr> Run(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) {
    if (ctx.Done()) return Error::Plain(ctx.Reason());
    std::vector<std::string> texts;
    std::vector<const char*> values;
    texts.reserve(args.size());
    for (const auto& a : args) texts.push_back(ParamText(a));
    // The pointers are taken only after texts is complete, because they point into its strings and
    // must stay valid until the send call returns.
    for (size_t i = 0; i < args.size(); ++i) values.push_back(IsNull(args[i]) ? nullptr : texts[i].c_str());
    // The final 0 asks for results in text format, which Cell depends on.
    if (!PQsendQueryParams(c_, sql.c_str(), static_cast<int>(args.size()), nullptr, values.data(), nullptr,
                           nullptr, 0)) {
      return Error::Plain(Trim(PQerrorMessage(c_)));
    }
    bool cancelled = false;
    while (PQisBusy(c_)) {
      pollfd p{PQsocket(c_), POLLIN, 0};
      // The 50 ms limit bounds how long the end of ctx can go unnoticed while the server is
      // silent. Waking with nothing to read is harmless to PQconsumeInput.
      poll(&p, 1, 50);
      if (!PQconsumeInput(c_)) return Error::Plain(Trim(PQerrorMessage(c_)));
      if (!cancelled && ctx.Done()) {
        // The flag lets the cancel request go out once. The loop then goes on, since the server
        // still has to finish the statement and answer.
        cancelled = true;
        if (PGcancel* cn = PQgetCancel(c_)) {
          char buf[256];
          PQcancel(cn, buf, sizeof buf);
          PQfreeCancel(cn);
        }
      }
    }
    ResultPtr last(nullptr, PQclear);
    std::string err;
    // libpq accepts no new command until PQgetResult has returned null, so everything is drained
    // even after an error. The first error is kept, and each reset frees the result before it.
    while (PGresult* r = PQgetResult(c_)) {
      const auto st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && err.empty()) err = ResultError(r);
      last.reset(r);
    }
    // The reason of ctx outranks the server's own cancellation error. It is also returned when the
    // statement completed before the cancel arrived, so this error does not prove that nothing was
    // changed.
    if (cancelled && ctx.Done()) return Error::Plain(ctx.Reason());
    if (!err.empty()) return Error::Plain(err);
    if (!last) return Error::Plain(Trim(PQerrorMessage(c_)));
    return last;
  }

  PGconn* c_;
};

// Without a processor of its own, libpq prints server notices to stderr.
void IgnoreNotice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const PostgresSettings& s) {
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "dbname", "password", "sslmode", "connect_timeout", nullptr};
  const char* vals[] = {s.host.c_str(),
                        port.c_str(),
                        s.user.c_str(),
                        s.db_name.c_str(),
                        s.password.c_str(),
                        s.ssl_mode.c_str(),  // empty: libpq's own default (PGSSLMODE, else "prefer")
                        "10",
                        nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  // A failed attempt still yields an object that holds the message and must be finished, so the
  // text is copied first.
  if (PQstatus(c) != CONNECTION_OK) {
    std::string text = Trim(PQerrorMessage(c));
    PQfinish(c);
    return Error::Plain(text);
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  auto conn = std::make_unique<PgConn>(c);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is split off first so that the division works on a positive number: an offset of
  // -12600 seconds gives '-03:30'. The offset is fixed when the connection opens; a later daylight
  // saving change reaches only new connections.
  const std::string tz = fmt::format("SET TIME ZONE INTERVAL '{}{:02}:{:02}' HOUR TO MINUTE", sign,
                                     off / 3600, (off % 3600) / 60);
  DS_ASSIGN_OR_RETURN(auto n, conn->Exec(Ctx::WithTimeout(std::chrono::seconds(10)), tz, {}));
  (void)n;
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace ds::metadb::detail
