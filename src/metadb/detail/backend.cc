/*
 * Runs rendered SQL for the metadata clients, on the caller's transaction session when there is
 * one and otherwise on a database handle looked up by project. On SQLite a project name is
 * percent-encoded into a file name beside the configured file, and the handle opened for it is
 * cached under a mutex until CloseAll. Listing projects decodes the names found in the folder, so
 * encoder and decoder have to stay exact inverses. Exec and Query take the same course: render,
 * pick the target, time the run, report to the statement hook, log, return.
 */
#include "metadb/detail/backend.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/log.h"
#include "metadb/client.h"
#include "metadb/storage_errors.h"

namespace ds::metadb::detail {
namespace {

// Exact decimals come from the drivers as texts; the metadata records read them as numbers.
void DecimalsAsNumbers(QueryResult* res) {
  for (size_t i = 0; i < res->column_types.size(); ++i) {
    const std::string& t = res->column_types[i].database_type;
    // The type names are compared exactly, case included. A cell that holds no string, such as a
    // NULL, is left as it is; the text "12.50" becomes the double 12.5.
    if (t != "DECIMAL" && t != "numeric") continue;
    for (auto& row : res->rows) {
      if (i >= row.size()) continue;
      if (auto* s = std::get_if<std::string>(&row[i])) row[i] = std::strtod(s->c_str(), nullptr);
    }
  }
}

}  // namespace

namespace {

bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Works byte by byte, so a multi-byte character turns into several escapes: "a-b" gives "a%2Db",
// and a three-byte UTF-8 character takes nine bytes. The dot is escaped too, which keeps it free
// as the separator between stem, project and extension.
std::string EncodeProject(const std::string& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (PlainByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Accepts exactly what EncodeProject writes and returns nullopt for the rest, so two file names
// can't decode to the same project. "a%2Db" gives "a-b"; "%2d" fails on the lower-case digit, and
// "%41" fails because 'A' is written plainly.
std::optional<std::string> DecodeProject(const std::string& e) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < e.size(); ++i) {
    const auto c = static_cast<unsigned char>(e[i]);
    if (PlainByte(c)) {
      out += static_cast<char>(c);
      continue;
    }
    // Two characters must follow the '%': for "%2D" i + 2 is 2, below the size 3, while "%2" stops
    // here.
    if (c != '%' || i + 2 >= e.size()) return std::nullopt;
    const int hi = hex(e[i + 1]), lo = hex(e[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    if (PlainByte(byte)) return std::nullopt;  // not the one encoding of a name
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// The configured file split into the folder, stem and extension its project files share.
struct SqliteName {
  std::filesystem::path folder;
  std::string stem, extension;
};
// The extension keeps its dot: "data/meta.db" splits into "data", "meta" and ".db". Callers
// therefore add a dot after the stem but none before the extension.
SqliteName SplitConfigured(const std::string& configured) {
  const std::filesystem::path p(configured);
  return {p.parent_path(), p.stem().string(), p.extension().string()};
}

}  // namespace

Result<std::string> SqliteProjectPath(const std::string& configured, const std::string& project) {
  if (project.empty() || project == kDefaultProject) return configured;
  const std::string encoded = EncodeProject(project);
  // File names end at 255 bytes on common file systems; the name keeps room for "-journal".
  const SqliteName n = SplitConfigured(configured);
  // With "meta.db" the fixed part is 4 + 1 + 3 = 8 bytes, leaving 232 for the encoded name.
  // Twenty-five three-byte characters encode to 225 bytes and fit; twenty-six need 234 and are
  // refused.
  if (n.stem.size() + 1 + encoded.size() + n.extension.size() > 240) {
    return Error::Plain("项目名过长,无法作为SQLite元数据文件名: " + project.substr(0, 64));
  }
  return (n.folder / (n.stem + "." + encoded + n.extension)).string();
}

Result<std::shared_ptr<sqldb::DB>> OpenDatabase(Dialect d, const Settings& s,
                                                const std::string& sqlite_path) {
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
  return sqldb::OpenSqlite(sqlite_path.empty() ? s.sqlite3.path : sqlite_path, o);
}

Backend::Backend(Dialect d, Settings s, std::shared_ptr<sqldb::DB> db, std::shared_ptr<const Clock> clock)
    : dialect_(d), settings_(std::move(s)), db_(std::move(db)), clock_(std::move(clock)) {}

// Server dialects and the default project share db_, which is const and needs no lock. For another
// SQLite project the lock is held across the lookup and the open, so two first callers can't open
// the same file twice. A failed open caches nothing, and the next call tries again.
Result<std::shared_ptr<sqldb::DB>> Backend::DbFor(const std::string& project) {
  if (dialect_ != Dialect::kSQLite || project.empty() || project == kDefaultProject) return db_;
  MutexLock lock(mu_);
  // Checked under the same lock that CloseAll takes, so no project handle can enter the map after
  // it has been emptied.
  if (closed_) return Error::Plain("sql: database is closed");
  if (auto it = project_dbs_.find(project); it != project_dbs_.end()) return it->second;
  DS_ASSIGN_OR_RETURN(std::string path, SqliteProjectPath(settings_.sqlite3.path, project));
  DS_ASSIGN_OR_RETURN(auto db, OpenDatabase(dialect_, settings_, path));
  project_dbs_.emplace(project, db);
  return db;
}

// Reads the folder and opens no database. A folder that can't be opened yields an empty list,
// because the iterator built with ec then equals the end iterator.
std::vector<std::string> Backend::SqliteProjects() const {
  std::vector<std::string> out;
  if (dialect_ != Dialect::kSQLite) return out;
  const SqliteName n = SplitConfigured(settings_.sqlite3.path);
  std::error_code ec;
  const auto folder = n.folder.empty() ? std::filesystem::path(".") : n.folder;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = n.stem + ".";
    // For "meta.db" the prefix is "meta." and a name must be longer than 5 + 3 = 8 bytes.
    // "meta.db" itself (7) is skipped, and "meta.p1.db" (10) leaves the 2 bytes "p1" as the
    // middle. "meta.p1.db-journal" drops out at the extension test below.
    if (name.size() <= prefix.size() + n.extension.size() || name.rfind(prefix, 0) != 0) continue;
    if (name.compare(name.size() - n.extension.size(), n.extension.size(), n.extension) != 0) continue;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - n.extension.size());
    auto project = DecodeProject(middle);
    if (project && !project->empty() && *project != kDefaultProject) out.push_back(*project);
  }
  return out;
}

void Backend::CloseAll() {
  std::map<std::string, std::shared_ptr<sqldb::DB>> dbs;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // The handles are moved out under the lock and closed after it is released, so closing doesn't
    // hold up callers waiting on mu_.
    dbs.swap(project_dbs_);
  }
  for (auto& [p, db] : dbs) db->Close();
  db_->Close();
}

// A null err means the statement succeeded. Failures are logged from level 2 and successes from
// level 4; debug turns on both.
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

Result<int64_t> Backend::Exec(const Ctx& ctx, const std::string& project, Session* tx, const Sql& sql) {
  auto [text, args] = sql.Render(dialect_);
  std::shared_ptr<sqldb::DB> db;
  // With a tx the project isn't looked up, as the session already belongs to one database. Without
  // one, the local shared_ptr keeps the handle object alive through the call even if CloseAll
  // drops it from the map.
  if (!tx) {
    auto found = DbFor(project);
    if (!found.ok()) return found.error();
    db = std::move(found).value();
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = tx ? tx->Exec(text, args, ctx) : db->Exec(text, args, ctx);
  if (settings_.on_statement)
    settings_.on_statement("exec", std::chrono::steady_clock::now() - start, r.ok());
  if (!r.ok()) {
    LogStatement(text, args.size(), &r.error());
    return r.error();
  }
  // The row count is a Result of its own: a statement can run and still fail to report its count.
  // The hook has then been told of success, while the log and the caller get the count's error.
  LogStatement(text, args.size(), r.value().rows_affected.ok() ? nullptr : &r.value().rows_affected.error());
  return r.value().rows_affected;
}

Result<QueryResult> Backend::Query(const Ctx& ctx, const std::string& project, Session* tx, const Sql& sql) {
  auto [text, args] = sql.Render(dialect_);
  std::shared_ptr<sqldb::DB> db;
  if (!tx) {
    auto found = DbFor(project);
    if (!found.ok()) return found.error();
    db = std::move(found).value();
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = tx ? tx->Query(text, args, ctx) : db->Query(text, args, ctx);
  if (settings_.on_statement)
    settings_.on_statement("query", std::chrono::steady_clock::now() - start, r.ok());
  LogStatement(text, args.size(), r.ok() ? nullptr : &r.error());
  if (r.ok()) DecimalsAsNumbers(&r.value());
  return r;
}

std::unique_ptr<Client> Backend::MakeClient(Session* tx, std::string tx_project) {
  // shared_from_this needs the Backend to be owned by a shared_ptr already, and throws
  // std::bad_weak_ptr otherwise. The client shares that ownership, so the Backend outlives it.
  return std::unique_ptr<Client>(new Client(shared_from_this(), tx, std::move(tx_project)));
}

}  // namespace ds::metadb::detail
