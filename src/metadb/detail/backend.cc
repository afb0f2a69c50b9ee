#include "metadb/detail/backend.h"

#include "common/log.h"
#include "metadb/client.h"
#include "metadb/storage_errors.h"

namespace ds::metadb::detail {
namespace {

Pool::Opener MakeOpener(Dialect d, const Settings& s) {
  switch (d) {
    case Dialect::kMySQL:
      return [m = s.mysql] { return OpenMySQL(m); };
    case Dialect::kPostgres:
      return [p = s.postgres] { return OpenPostgres(p); };
    case Dialect::kSQLite:
      break;
  }
  return [l = s.sqlite3] { return OpenSQLite(l); };
}

}  // namespace

Backend::Backend(Dialect d, Settings s, std::shared_ptr<const Clock> clock)
    : dialect_(d),
      settings_(std::move(s)),
      clock_(std::move(clock)),
      pool_(MakeOpener(d, settings_), Pool::Limits{settings_.max_open_conns, settings_.max_idle_conns,
                                                   std::chrono::seconds(settings_.max_lifetime_sec)}) {}

void Backend::LogStatement(const std::string& sql, size_t nargs, const Error* err) {
  // Only the statement text and the number of arguments: bound values may hold credentials.
  if (err) {
    if (settings_.log_level < 2 && !settings_.debug) return;
    // A missing namespace, table or column (or a stale plan) is what the client repairs on its own:
    // an ordinary step of a project's first use. A repair that fails warns through its own statements.
    switch (Classify(dialect_, "", err->Text())) {
      case ErrorKind::kNamespaceMissing:
      case ErrorKind::kTableMissing:
      case ErrorKind::kColumnNotFound:
      case ErrorKind::kStalePlan:
        log::Debug("元数据库语句失败(将修复): {} [{}个参数] {}", sql, nargs, *err);
        return;
      default:
        log::Warn("元数据库语句失败: {} [{}个参数] {}", sql, nargs, *err);
        return;
    }
  }
  if (settings_.debug || settings_.log_level >= 4) log::Info("元数据库语句: {} [{}个参数]", sql, nargs);
}

template <typename T, typename Run>
Result<T> Backend::OnConn(const Ctx& ctx, Conn* tx, const Sql& sql, Run run) {
  auto [text, args] = sql.Render(dialect_);
  Result<T> r = Error::Plain("");
  if (tx) {
    r = run(*tx, text, args);
  } else {
    auto lease = pool_.Acquire(ctx);
    if (!lease.ok()) {
      LogStatement(text, args.size(), &lease.error());
      return lease.error();
    }
    r = run(*lease.value().get(), text, args);
  }
  LogStatement(text, args.size(), r.ok() ? nullptr : &r.error());
  return r;
}

Result<int64_t> Backend::Exec(const Ctx& ctx, Conn* tx, const Sql& sql) {
  return OnConn<int64_t>(ctx, tx, sql, [&](Conn& c, const std::string& text, const std::vector<Value>& args) {
    return c.Exec(ctx, text, args);
  });
}

Result<QueryResult> Backend::Query(const Ctx& ctx, Conn* tx, const Sql& sql) {
  return OnConn<QueryResult>(ctx, tx, sql,
                             [&](Conn& c, const std::string& text, const std::vector<Value>& args) {
                               return c.Query(ctx, text, args);
                             });
}

std::unique_ptr<Client> Backend::MakeClient(Conn* tx) {
  return std::unique_ptr<Client>(new Client(shared_from_this(), tx));
}

}  // namespace ds::metadb::detail
