#include "metadb/detail/backend.h"

#include <cstdlib>

#include "common/log.h"
#include "metadb/client.h"
#include "metadb/storage_errors.h"

namespace ds::metadb::detail {
namespace {

// Exact decimals come from the drivers as texts; the metadata records read them as numbers.
void DecimalsAsNumbers(QueryResult* res) {
  for (size_t i = 0; i < res->column_types.size(); ++i) {
    const std::string& t = res->column_types[i].database_type;
    if (t != "DECIMAL" && t != "numeric") continue;
    for (auto& row : res->rows) {
      if (i >= row.size()) continue;
      if (auto* s = std::get_if<std::string>(&row[i])) row[i] = std::strtod(s->c_str(), nullptr);
    }
  }
}

}  // namespace

Result<std::shared_ptr<sqldb::DB>> OpenDatabase(Dialect d, const Settings& s) {
  sqldb::Options o;
  o.max_open_conns = s.max_open_conns;
  o.max_idle_conns = s.max_idle_conns;
  o.max_lifetime = std::chrono::seconds(s.max_lifetime_sec);
  o.max_idle_time = std::chrono::hours(24);
  // Statements of the metadata database are bounded by their call's deadline; migrations of large
  // tables may take long, so no separate I/O bound applies.
  o.io_timeout = std::chrono::seconds(0);
  o.time_zone = Zone::kLocal;
  o.found_rows = true;
  o.sqlite_create = true;
  o.pg_primary_errors = true;
  o.timer = s.timer;
  switch (d) {
    case Dialect::kMySQL: {
      sqldb::MysqlTarget t{s.mysql.host,     s.mysql.port,    s.mysql.user,
                           s.mysql.password, s.mysql.db_name, MysqlCharset(s.mysql.parameters)};
      return sqldb::OpenMysql(t, o);
    }
    case Dialect::kPostgres: {
      sqldb::PostgresTarget t{s.postgres.host,     s.postgres.port,    s.postgres.user,
                              s.postgres.password, s.postgres.db_name, s.postgres.ssl_mode};
      return sqldb::OpenPostgres(t, o);
    }
    case Dialect::kSQLite:
      break;
  }
  return sqldb::OpenSqlite(s.sqlite3.path, o);
}

Backend::Backend(Dialect d, Settings s, std::shared_ptr<sqldb::DB> db, std::shared_ptr<const Clock> clock)
    : dialect_(d), settings_(std::move(s)), db_(std::move(db)), clock_(std::move(clock)) {}

void Backend::LogStatement(const std::string& sql, size_t nargs, const Error* err) {
  // Only the statement text and the number of arguments: bound values may hold credentials.
  if (err) {
    if (settings_.log_level < 2 && !settings_.debug) return;
    // A missing namespace, table or column (or a stale plan) is what the client repairs on its own:
    // an ordinary step of a project's first use. A repair that fails warns through its own statements.
    switch (Classify(dialect_, "", *err)) {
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

Result<int64_t> Backend::Exec(const Ctx& ctx, Session* tx, const Sql& sql) {
  auto [text, args] = sql.Render(dialect_);
  auto r = tx ? tx->Exec(text, args, ctx) : db_->Exec(text, args, ctx);
  if (!r.ok()) {
    LogStatement(text, args.size(), &r.error());
    return r.error();
  }
  LogStatement(text, args.size(), r.value().rows_affected.ok() ? nullptr : &r.value().rows_affected.error());
  return r.value().rows_affected;
}

Result<QueryResult> Backend::Query(const Ctx& ctx, Session* tx, const Sql& sql) {
  auto [text, args] = sql.Render(dialect_);
  auto r = tx ? tx->Query(text, args, ctx) : db_->Query(text, args, ctx);
  LogStatement(text, args.size(), r.ok() ? nullptr : &r.error());
  if (r.ok()) DecimalsAsNumbers(&r.value());
  return r;
}

std::unique_ptr<Client> Backend::MakeClient(Session* tx) {
  return std::unique_ptr<Client>(new Client(shared_from_this(), tx));
}

}  // namespace ds::metadb::detail
