#include "datasource/builtin_source.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "common/log.h"
#include "datasource/conn_pool.h"
#include "metadb/detail/backend.h"
#include "sqldb/quote.h"

namespace ds::datasource {
namespace {

// Every table the metadata schema creates in a project's namespace (catalog, datasets, views).
constexpr std::array<std::string_view, 6> kServiceTables = {
    "data_group", "data_interface", "dataset", "dataset_field", "dataset_relation", "dataset_view"};
// The platform's fixed business tables a "builtin" configuration may name.
constexpr std::array<std::string_view, 5> kFixedTables = {"warning", "log", "user", "user_role", "role"};
// Platform tables whose other columns (credentials among them) no dataset reads: the columns a fixed
// configuration selects of them.
const std::map<std::string, std::vector<std::string>>& RestrictedTables() {
  static const std::map<std::string, std::vector<std::string>> t = {
      {"user", {"id", "name", "remark", "disabled", "status"}},
      {"role", {"id", "name", "description", "createTime", "disabled"}}};
  return t;
}

constexpr std::size_t kMaxTableName = 64;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxTableName) return false;
  if (std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool IsRestricted(std::string_view name) {
  for (const auto& [t, cols] : RestrictedTables())
    if (EqualsIgnoreCase(t, name)) return true;
  return false;
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// The role's password: every instance of the service on the same metadata database derives the same
// one from the account it already shares, so none of them locks the others out by resetting it.
std::string RolePassword(const metadb::PostgresSettings& pg, const std::string& role) {
  const std::string key = pg.user + "\n" + pg.password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(role.data()), role.size(), md, &len);
  return Hex(md, len);
}

std::string Ident(std::string_view name) {
  return sqldb::QuoteIdent(sqldb::Family::kPostgres, name);
}

// A project's own statements on a PostgreSQL role's handle: each one in a read-only transaction with
// the project's schema as search path, rolled back afterwards, so nothing stays behind on the pooled
// connection (a connection left inside a transaction is closed by the pool instead of reused).
class ReadOnlyRoleDB final : public sqldb::DB {
 public:
  ReadOnlyRoleDB(std::shared_ptr<sqldb::DB> role_db, std::string schema)
      : role_db_(std::move(role_db)), search_path_("SET LOCAL search_path TO " + Ident(schema)) {}

  const std::string& driver() const override { return role_db_->driver(); }
  Status Ping(const sqldb::Deadline& deadline) override { return role_db_->Ping(deadline); }
  Result<sqldb::QueryResult> Query(std::string_view sql, const std::vector<sqldb::Value>& args,
                                   const sqldb::Deadline& deadline) override {
    return Run(deadline, [&](sqldb::Session& s) { return s.Query(sql, args, deadline); });
  }
  Result<sqldb::ExecResult> Exec(std::string_view sql, const std::vector<sqldb::Value>& args,
                                 const sqldb::Deadline& deadline) override {
    return Run(deadline, [&](sqldb::Session& s) { return s.Exec(sql, args, deadline); });
  }
  Result<std::unique_ptr<sqldb::Session>> Pin(const sqldb::Deadline&) override {
    return Error::Plain("内置数据源的项目连接不提供独占会话");
  }
  // The scope owns the role's handle.
  void Close() override {}
  int OpenConnections() const override { return role_db_->OpenConnections(); }

 private:
  template <typename Fn>
  auto Run(const sqldb::Deadline& deadline, Fn&& fn) -> decltype(fn(std::declval<sqldb::Session&>())) {
    DS_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Session> s, role_db_->Pin(deadline));
    if (auto begun = s->Exec("BEGIN READ ONLY", {}, deadline); !begun.ok()) return begun.error();
    if (auto set = s->Exec(search_path_, {}, deadline); !set.ok()) {
      (void)s->Exec("ROLLBACK", {}, deadline);
      return set.error();
    }
    auto out = fn(*s);
    (void)s->Exec("ROLLBACK", {}, deadline);
    return out;
  }

  std::shared_ptr<sqldb::DB> role_db_;
  const std::string search_path_;
};

Result<bool> Scalar(sqldb::DB& db, const std::string& sql, const std::vector<sqldb::Value>& args,
                    const sqldb::Deadline& deadline) {
  DS_ASSIGN_OR_RETURN(sqldb::QueryResult r, db.Query(sql, args, deadline));
  if (r.rows.empty() || r.rows.front().empty()) return false;
  const sqldb::Value& v = r.rows.front().front();
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return true;
}

constexpr auto kProvisionTimeout = std::chrono::seconds(20);

}  // namespace

DBDataSource BuiltinSource(const metadb::Settings& database) {
  DBDataSource src;
  src.id = kPredefinedID;
  DBSettings& s = src.config;
  auto server = [&s](DBType kind, const auto& conn) {
    s.driver_type = kind;
    s.ip = conn.host;
    s.port = conn.port;
    s.username = conn.user;
    s.password = conn.password;
    s.db_name = conn.db_name;
  };
  if (database.db_type == "mysql") {
    server(DBType::DS_MySQL, database.mysql);
  } else if (database.db_type == "postgres") {
    server(DBType::DS_Postgres, database.postgres);
  } else if (database.db_type == "sqlite3") {
    s.driver_type = DBType::DS_SQLite3;
    s.file_path = database.sqlite3.path;
  }
  return src;
}

bool IsServiceTable(std::string_view name) {
  return std::any_of(kServiceTables.begin(), kServiceTables.end(),
                     [&](std::string_view t) { return EqualsIgnoreCase(t, name); });
}

Status CheckBuiltinTable(std::string_view table, bool fixed) {
  const std::string shown(table.substr(0, kMaxTableName));
  auto refuse = [&](const char* why) {
    return Error::New(400, kCodeBuiltinTable, {{"table", shown}},
                      fmt::format("内置数据源不允许读取该表: {} ({})", shown, why));
  };
  if (fixed) {
    if (std::find(kFixedTables.begin(), kFixedTables.end(), table) == kFixedTables.end())
      return refuse("不是平台内置业务表");
    return Ok();
  }
  if (!PlainName(table)) return refuse("表名只能由字母、数字和下划线组成");
  if (IsServiceTable(table)) return refuse("服务自身的元数据表");
  if (IsRestricted(table)) return refuse("只能以内置业务表读取");
  return Ok();
}

Error BuiltinRawSQLRefused(const std::string& reason) {
  return Error::New(
      400, kCodeBuiltinRawSQL, {{"setting", kBuiltinRawSQLSetting}, {"reason", reason}},
      fmt::format("内置数据源不允许执行自定义SQL(配置项 {}): {}", kBuiltinRawSQLSetting, reason));
}

std::string BuiltinProjectRole(const std::string& db_name, const std::string& project) {
  std::string readable;
  for (char c : project) {
    if (readable.size() == 32) break;
    const unsigned char u = static_cast<unsigned char>(c);
    readable += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  std::string digest_input = db_name;
  digest_input += '\0';
  digest_input += project;
  return "ds_ro_" + readable + "_" + Sha256Hex(digest_input).substr(0, 12);
}

BuiltinScope::BuiltinScope(BuiltinScopeOptions options) : options_(std::move(options)) {}

BuiltinScope::~BuiltinScope() {
  Close();
}

void BuiltinScope::Close() {
  std::map<std::string, ProjectHandle> handles;
  {
    MutexLock lock(mu_);
    handles.swap(handles_);
  }
  for (auto& [project, h] : handles)
    if (h.db) h.db->Close();
}

Result<Connection> BuiltinScope::ForProject(const Connection& shared, const std::string& project, bool raw) {
  Connection out = shared;
  out.cancel = nullptr;  // the pooled handle is never closed through a project's copy
  switch (shared.Type()) {
    case DBType::DS_Postgres: {
      out.config.schema = project;
      if (!raw) return out;
      if (!options_.raw_sql) return BuiltinRawSQLRefused("未开启");
      auto admin = shared.SqlDB();
      if (!admin) return BuiltinRawSQLRefused("内置数据源没有可用连接");
      MutexLock lock(mu_);
      auto role_db = PostgresRole(*admin, project);
      if (!role_db.ok()) return role_db.error();
      out.conn = std::shared_ptr<sqldb::DB>(std::make_shared<ReadOnlyRoleDB>(*role_db, project));
      return out;
    }
    case DBType::DS_SQLite3: {
      // Projects other than "default" live in files of their own: the shared handle is the default
      // project's file, so every query runs on the project's own file instead.
      if (raw && !options_.raw_sql) return BuiltinRawSQLRefused("未开启");
      out.config.schema.clear();
      MutexLock lock(mu_);
      DS_ASSIGN_OR_RETURN(out.conn, SqliteFile(project));
      return out;
    }
    default:
      // MySQL: one database per project under one account; confining a statement would need an
      // account per project, which the service does not manage there.
      out.config.schema = project;
      if (raw) return BuiltinRawSQLRefused(options_.raw_sql ? "MySQL元数据库不支持" : "未开启");
      return out;
  }
}

Result<std::shared_ptr<sqldb::DB>> BuiltinScope::PostgresRole(sqldb::DB& admin, const std::string& project) {
  const auto deadline = sqldb::After(kProvisionTimeout);
  const metadb::PostgresSettings& pg = options_.database.postgres;
  const std::string role = BuiltinProjectRole(pg.db_name, project);
  log::Context lc;
  lc.project_id = project;
  lc.module = "内置数据源";
  ProjectHandle& h = handles_[project];
  if (!h.db) {
    auto can = Scalar(admin, "SELECT rolsuper OR rolcreaterole FROM pg_roles WHERE rolname = current_user",
                      {}, deadline);
    if (!can.ok() || !*can) {
      log::Warn(lc, "内置数据源无法为项目创建只读角色: 元数据库账号没有CREATEROLE权限{}",
                can.ok() ? "" : ": " + can.error().Text());
      handles_.erase(project);
      return BuiltinRawSQLRefused("元数据库账号无法创建角色");
    }
    const std::string password = RolePassword(pg, role);
    // Only LOGIN, NOINHERIT and the password are set: naming the superuser or replication attribute
    // at all needs a superuser, and a new role has none of them.
    const std::string options =
        " LOGIN NOINHERIT PASSWORD " + sqldb::TextLiteral(sqldb::Family::kPostgres, password);
    DS_ASSIGN_OR_RETURN(bool exists,
                        Scalar(admin, "SELECT true FROM pg_roles WHERE rolname = $1", {role}, deadline));
    std::vector<std::string> statements;
    if (!exists) statements.push_back("CREATE ROLE " + Ident(role) + options);
    statements.push_back("ALTER ROLE " + Ident(role) + options);
    statements.push_back("ALTER ROLE " + Ident(role) + " SET default_transaction_read_only = on");
    for (std::size_t i = 0; i < statements.size(); ++i) {
      auto done = admin.Exec(statements[i], {}, deadline);
      // Another instance created it meanwhile: the ALTER that follows gives it this password.
      if (!done.ok() && i == 0 && !exists && sqldb::NativeCodeOf(done.error()) == "42710") continue;
      if (!done.ok()) {
        // The statement holds the password: only the server's answer is logged.
        log::Warn(lc, "内置数据源无法为项目准备只读角色{}: {}", role, done.error().Text());
        handles_.erase(project);
        return BuiltinRawSQLRefused("无法准备项目的只读角色");
      }
    }
    // A role of that name made by someone else with more rights, or a member of other roles (which
    // it could switch to), is never used.
    DS_ASSIGN_OR_RETURN(
        bool wider,
        Scalar(admin,
               "SELECT r.rolsuper OR r.rolcreaterole OR r.rolcreatedb OR r.rolreplication OR r.rolbypassrls "
               "OR EXISTS (SELECT 1 FROM pg_auth_members m WHERE m.member = r.oid) "
               "FROM pg_roles r WHERE r.rolname = $1",
               {role}, deadline));
    if (wider) {
      log::Warn(lc, "内置数据源的项目角色{}拥有多余的权限或成员关系,不予使用", role);
      handles_.erase(project);
      return BuiltinRawSQLRefused("项目的只读角色权限过宽");
    }
    sqldb::Options o = options_.client;
    o.max_open_conns = 4;
    o.max_idle_conns = 1;
    o.sqlite_folder.clear();
    auto opened = sqldb::OpenPostgres(sqldb::PostgresTarget{pg.host, pg.port, role, password, pg.db_name,
                                                            pg.ssl_mode.empty() ? "disable" : pg.ssl_mode},
                                      o);
    if (!opened.ok()) {
      handles_.erase(project);
      return opened.error();
    }
    h.db = *opened;
    log::Info(lc, "内置数据源为项目准备了只读角色: role={}", role);
  }
  // Tables appear in a project's schema over time: each run grants what is new, never the service's
  // own tables, and of the restricted platform tables only their allowed columns.
  DS_ASSIGN_OR_RETURN(sqldb::QueryResult cols,
                      admin.Query("SELECT c.table_name, c.column_name FROM information_schema.columns c "
                                  "JOIN information_schema.tables t ON t.table_schema = c.table_schema "
                                  "AND t.table_name = c.table_name WHERE c.table_schema = $1",
                                  {project}, deadline));
  std::map<std::string, std::vector<std::string>> tables;
  for (const auto& row : cols.rows) {
    const auto* t = row.size() > 1 ? std::get_if<std::string>(&row[0]) : nullptr;
    const auto* c = row.size() > 1 ? std::get_if<std::string>(&row[1]) : nullptr;
    if (t && c) tables[*t].push_back(*c);
  }
  std::vector<std::pair<std::string, std::string>> grants;  // (key, statement)
  if (!h.granted.count("")) {
    grants.emplace_back("", "GRANT USAGE ON SCHEMA " + Ident(project) + " TO " + Ident(role));
  }
  for (const auto& [table, columns] : tables) {
    if (IsServiceTable(table) || h.granted.count(table)) continue;
    const std::string target = Ident(project) + "." + Ident(table);
    if (auto r = RestrictedTables().find(table); r != RestrictedTables().end()) {
      std::vector<std::string> allowed;
      for (const auto& c : r->second)
        if (std::find(columns.begin(), columns.end(), c) != columns.end()) allowed.push_back(Ident(c));
      if (allowed.empty()) continue;
      grants.emplace_back(
          table, fmt::format("GRANT SELECT ({}) ON {} TO {}", fmt::join(allowed, ", "), target, Ident(role)));
    } else {
      grants.emplace_back(table, "GRANT SELECT ON " + target + " TO " + Ident(role));
    }
  }
  if (tables.empty() && !h.granted.count("")) grants.clear();  // no schema yet: nothing to grant
  for (const auto& [key, statement] : grants) {
    auto done = admin.Exec(statement, {}, deadline);
    if (!done.ok()) {
      log::Warn(lc, "内置数据源为项目只读角色授权失败: role={}, err={}", role, done.error().Text());
      return done.error();
    }
    h.granted.insert(key);
  }
  return h.db;
}

Result<std::shared_ptr<sqldb::DB>> BuiltinScope::SqliteFile(const std::string& project) {
  ProjectHandle& h = handles_[project];
  if (h.db) return h.db;
  auto path = metadb::detail::SqliteProjectPath(options_.database.sqlite3.path, project);
  if (!path.ok()) {
    handles_.erase(project);
    return path.error();
  }
  sqldb::Options o = options_.client;
  o.sqlite_folder.clear();  // the service's own files, whatever folder confines users' sources
  o.sqlite_create = false;
  o.sqlite_read_only = true;
  o.time_zone = Zone::kLocal;
  o.max_open_conns = 4;
  o.max_idle_conns = 1;
  o.sqlite_hidden_tables =
      std::make_shared<const std::vector<std::string>>(kServiceTables.begin(), kServiceTables.end());
  auto opened = sqldb::OpenSqlite(*path, o);
  if (!opened.ok()) {
    handles_.erase(project);
    return opened.error();
  }
  h.db = *opened;
  return h.db;
}

}  // namespace ds::datasource
