/*
 * Turns the store operations into SQL with bound parameters for MySQL, PostgreSQL or SQLite and
 * converts the cells that come back to the declared column types. Row operations build a
 * detail::Sql and send it through Run (affected rows) or Ask (result rows), which pass the backend
 * the transaction's session, or null outside a transaction. Statement failures are wrapped by
 * errors::Storage; in Save and WithRepair, Classify then decides whether the schema is brought up
 * to date and the statement run a second time. A transaction client uses this same code and is
 * told apart only by tx_ and tx_project_, which Transaction sets through the backend.
 */
#include "metadb/client.h"

#include <fmt/format.h>

#include "common/errors.h"
#include "common/log.h"
#include "metadb/detail/backend.h"
#include "metadb/detail/query_builder.h"
#include "metadb/detail/schema.h"
#include "metadb/storage_errors.h"

namespace ds::metadb {

using detail::Backend;
using detail::QuoteIdent;
using detail::Sql;

namespace {

Error NotFoundWithCause(const Error& cause) {
  return Error::Wrap(cause, 400, errors::kCodeNotFound, nlohmann::json::object(), "资源不存在");
}

// Converts a read cell to the declared column type (drivers report what the database stores).
Value Coerce(const Column* c, Value v) {
  // A null column pointer means the result column is not declared in the TableDef, for instance a
  // computed one; its value passes through as the driver gave it. Nulls stay null whatever the
  // declared type.
  if (!c || IsNull(v)) return v;
  switch (c->type) {
    case ColumnType::kText:
      if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
      if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
      return v;
    case ColumnType::kBool:
      if (auto* i = std::get_if<int64_t>(&v)) return *i != 0;
      // Text counts as true only in these three spellings, so "t" gives true while "0", "f" and
      // "TRUE" give false.
      if (auto* s = std::get_if<std::string>(&v)) return *s == "1" || *s == "t" || *s == "true";
      return v;
    case ColumnType::kInt:
      // Conversion truncates toward zero: 3.9 becomes 3. Text is read by strtoll up to the first
      // character that is no digit, so "12ab" becomes 12 and "ab" becomes 0 without an error.
      if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
      if (auto* b = std::get_if<bool>(&v)) return static_cast<int64_t>(*b);
      if (auto* s = std::get_if<std::string>(&v))
        return static_cast<int64_t>(std::strtoll(s->c_str(), nullptr, 10));
      return v;
    case ColumnType::kFloat:
      if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
      if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
      return v;
    case ColumnType::kTime:
      if (auto* s = std::get_if<std::string>(&v)) {
        if (auto t = ParseTimeText(*s)) return *t;
        // Text that is no readable time becomes an empty Value, so a kTime cell never reaches the
        // caller as a string. ForColumn, on the write side, keeps such text instead.
        return Value{};
      }
      return v;
  }
  return v;
}

std::vector<Row> ToRows(const TableDef& table, sqldb::QueryResult&& res) {
  std::vector<const Column*> cols;
  cols.reserve(res.columns.size());
  // Looks each column up once per result, not once per cell. cols runs parallel to res.columns and
  // holds null for undeclared names, which Coerce accepts.
  for (const auto& name : res.columns) cols.push_back(table.Find(name));
  std::vector<Row> out;
  out.reserve(res.rows.size());
  for (auto& r : res.rows) {
    Row row;
    // Stops at the shorter of cells and column names. When two result columns share a name,
    // emplace keeps the first value and drops the later one.
    for (size_t i = 0; i < r.size() && i < res.columns.size(); ++i)
      row.emplace(res.columns[i], Coerce(cols[i], std::move(r[i])));
    out.push_back(std::move(row));
  }
  return out;
}

// Reads a count from the first cell of the first row, in whichever of the number or text forms the
// driver reports it. No row, an empty row or a null cell counts as 0.
int64_t CountOf(const sqldb::QueryResult& res) {
  if (res.rows.empty() || res.rows[0].empty()) return 0;
  const Value& v = res.rows[0][0];
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// Values written as the column's declared type (a flag column gets a flag, a time a time).
Value ForColumn(const Column* c, const Value& v) {
  // The inverse of Coerce, but much narrower: only integers for flag columns and text for time
  // columns are converted, since other values can be bound as they are. Undeclared columns and
  // nulls pass unchanged, and so does time text that cannot be parsed, which leaves the verdict to
  // the database.
  if (!c || IsNull(v)) return v;
  if (c->type == ColumnType::kBool) {
    if (auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  }
  if (c->type == ColumnType::kTime) {
    if (auto* s = std::get_if<std::string>(&v)) {
      if (auto t = ParseTimeText(*s)) return *t;
    }
  }
  return v;
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

bool ParseDialect(const std::string& db_type, Dialect* out) {
  // The names must match exactly, including case. On false *out is left untouched, so callers must
  // test the result before they read it.
  if (db_type == "mysql")
    *out = Dialect::kMySQL;
  else if (db_type == "postgres")
    *out = Dialect::kPostgres;
  else if (db_type == "sqlite3")
    *out = Dialect::kSQLite;
  else
    return false;
  return true;
}

std::string MysqlCharset(const std::string& params) {
  // "charset=utf8mb4&parseTime=True": only the character set matters to this client.
  size_t pos = 0;
  // Walks the '&'-separated pairs and stops at the first charset.
  // "parseTime=True&charset=utf8mb4,utf8" skips the first pair, takes "utf8mb4,utf8" from the
  // second and returns "utf8mb4", the part before the comma. Parameters without a charset pair
  // give the default below.
  while (pos < params.size()) {
    const size_t amp = params.find('&', pos);
    const std::string kv = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind("charset=", 0) == 0) {
      const std::string cs = kv.substr(8);
      return cs.substr(0, cs.find(','));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "utf8mb4";
}

// With with_password false the password is replaced by a fixed mask whose length tells nothing
// about the real one. An unknown database type gives an empty string, and SQLite, which has no
// credentials, gives just its file path.
std::string Dsn(const Settings& s, bool with_password) {
  Dialect d;
  if (!ParseDialect(s.db_type, &d)) return {};
  switch (d) {
    case Dialect::kMySQL:
      return fmt::format("{}:{}@tcp({}:{})/{}?{}", s.mysql.user, with_password ? s.mysql.password : "******",
                         s.mysql.host, s.mysql.port, s.mysql.db_name, s.mysql.parameters);
    case Dialect::kPostgres:
      return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", s.postgres.host,
                         s.postgres.port, s.postgres.user, s.postgres.db_name,
                         with_password ? s.postgres.password : "******", s.postgres.ssl_mode);
    case Dialect::kSQLite:
      return s.sqlite3.path;
  }
  return {};
}

// tx is borrowed, not owned: Transaction keeps the pinned session alive for longer than the client
// it builds here. A null tx makes an ordinary client.
Client::Client(std::shared_ptr<Backend> backend, sqldb::Session* tx, std::string tx_project)
    : backend_(std::move(backend)), tx_(tx), tx_project_(std::move(tx_project)) {}

namespace {
bool SameSqliteFile(const std::string& a, const std::string& b) {
  // An empty project name stands for the default project, so "" and kDefaultProject compare equal.
  auto norm = [](const std::string& p) { return p.empty() ? std::string(detail::kDefaultProject) : p; };
  return norm(a) == norm(b);
}
}  // namespace

Status Client::CheckTxProject(const std::string& project) const {
  // Only SQLite needs the test. There each project is a file of its own and the pinned session has
  // one file open, whereas on MySQL and PostgreSQL the qualified table name reaches another
  // namespace over the same connection.
  if (!tx_ || dialect() != Dialect::kSQLite || SameSqliteFile(project, tx_project_)) return Ok();
  return Error::Plain("事务属于项目[" + tx_project_ + "],不能访问项目[" + project + "]的数据");
}

Result<int64_t> Client::Run(const Ctx& ctx, const std::string& project, const Sql& sql) {
  DS_RETURN_IF_ERROR(CheckTxProject(project));
  return backend_->Exec(ctx, project, tx_, sql);
}

Result<sqldb::QueryResult> Client::Ask(const Ctx& ctx, const std::string& project, const Sql& sql) {
  DS_RETURN_IF_ERROR(CheckTxProject(project));
  return backend_->Query(ctx, project, tx_, sql);
}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::Create(const Settings& settings, std::shared_ptr<const Clock> clock) {
  Dialect d;
  if (!ParseDialect(settings.db_type, &d)) return Error::Plain("未知数据库类型");
  DS_ASSIGN_OR_RETURN(auto db, detail::OpenDatabase(d, settings));
  auto backend = std::make_shared<Backend>(d, settings, std::move(db), std::move(clock));
  // The client holds a share of the backend, so the backend outlives this function. release()
  // hands the new client over to the shared_ptr, which becomes its sole owner.
  return std::shared_ptr<Client>(backend->MakeClient(nullptr).release());
}

Result<std::shared_ptr<Client>> Client::Open(const Settings& settings, std::shared_ptr<const Clock> clock) {
  auto c = Create(settings, std::move(clock));
  if (!c.ok()) return c.error();  // "未知数据库类型"
  const Ctx ctx = Ctx::WithTimeout(std::chrono::seconds(30));
  {
    // Pins a session first so that a failed connection is reported as an initialisation error and
    // not as a ping error. The block ends before Ping runs, which gives the session back to the
    // pool instead of holding it while Ping asks for one.
    auto db = c.value()->backend_->DbFor(detail::kDefaultProject);
    if (!db.ok()) return db.error();
    auto session = db.value()->Pin(ctx);
    if (!session.ok())
      return session.error().Context(fmt::format("初始化数据库错误:{}", session.error().Text()));
  }
  auto st = c.value()->Ping(ctx);
  if (!st.ok()) return st.error().Context(fmt::format("数据库ping错误:{}", st.error().Text()));
  return c;
}

Dialect Client::dialect() const {
  return backend_->dialect();
}
const Clock& Client::clock() const {
  return backend_->clock();
}

Status Client::Ping(const Ctx& ctx) {
  // A transaction client pings its own project; on SQLite the default project would be refused by
  // CheckTxProject when the transaction belongs to another file.
  auto r = Ask(ctx, tx_ ? tx_project_ : std::string(detail::kDefaultProject), Sql("SELECT 1"));
  if (!r.ok()) return r.error();
  return Ok();
}

void Client::Close() {
  backend_->CloseAll();
}

std::string Client::QualifiedName(const std::string& project, const std::string& table) const {
  return detail::QualifiedTable(dialect(), project, table);
}

namespace {
// Callers write "?" placeholders; they become bound parameters numbered for the dialect.
Sql RawSql(const std::string& sql, const std::vector<Value>& args) {
  Sql s;
  size_t arg = 0;
  for (char c : sql) {
    // Each '?' takes the next argument wherever it stands, since the scan knows nothing of SQL
    // quoting; a text value that contains '?' therefore belongs in args. Once the arguments are
    // used up, further '?' are copied as plain text: "a = ? OR b = ?" with one argument binds only
    // the first.
    if (c == '?' && arg < args.size())
      s.Param(args[arg++]);
    else
      s.Raw(std::string_view(&c, 1));
  }
  return s;
}
}  // namespace

Result<int64_t> Client::ExecRaw(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) {
  // The project picks the database that runs the statement; the text itself is not qualified.
  // Inside a transaction it is the transaction's project, so the statement stays on the pinned
  // session and passes CheckTxProject.
  return ExecRawIn(ctx, tx_ ? tx_project_ : std::string(detail::kDefaultProject), sql, args);
}

Result<std::vector<Row>> Client::QueryRaw(const Ctx& ctx, const std::string& sql,
                                          const std::vector<Value>& args) {
  return QueryRawIn(ctx, tx_ ? tx_project_ : std::string(detail::kDefaultProject), sql, args);
}

Result<int64_t> Client::ExecRawIn(const Ctx& ctx, const std::string& project, const std::string& sql,
                                  const std::vector<Value>& args) {
  auto r = Run(ctx, project, RawSql(sql, args));
  if (!r.ok()) return errors::Storage(r.error());
  return r;
}

Result<std::vector<Row>> Client::QueryRawIn(const Ctx& ctx, const std::string& project,
                                            const std::string& sql, const std::vector<Value>& args) {
  auto r = Ask(ctx, project, RawSql(sql, args));
  if (!r.ok()) return errors::Storage(r.error());
  // A TableDef without columns matches no name, so Coerce leaves the cells as the driver reported
  // them: a flag may come back as 0 or 1 here, where FindByID would give a bool.
  return ToRows(TableDef(""), std::move(r).value());
}

Result<std::vector<std::string>> Client::ProjectsWithTable(const Ctx& ctx, const std::string& table) {
  std::vector<std::string> out;
  if (dialect() == Dialect::kSQLite) {
    // Each SQLite file has its own sqlite_master, so the files are asked one after another, the
    // default project's first. One file that cannot be read fails the whole call instead of giving
    // a partial list.
    std::vector<std::string> candidates = backend_->SqliteProjects();
    candidates.insert(candidates.begin(), detail::kDefaultProject);
    for (const auto& p : candidates) {
      auto r =
          Ask(ctx, p, Sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ").Param(table));
      if (!r.ok()) return errors::Storage(r.error());
      if (!r->rows.empty()) out.push_back(p);
    }
    return out;
  }
  // On the servers a single catalogue query covers the namespaces, so it can run from the default
  // project. PostgreSQL's own schemas are left out because they are no projects.
  Sql q(dialect() == Dialect::kMySQL
            ? "SELECT TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_NAME = "
            : "SELECT table_schema FROM information_schema.tables WHERE table_schema NOT IN "
              "('pg_catalog', 'information_schema') AND table_name = ");
  q.Param(table);
  auto r = Ask(ctx, detail::kDefaultProject, q);
  if (!r.ok()) return errors::Storage(r.error());
  for (const auto& row : r->rows) {
    if (auto* p = std::get_if<std::string>(&row[0])) out.push_back(*p);
  }
  return out;
}

Result<std::vector<UniqueViolation>> Client::EnsureUniqueKeys(const Ctx& ctx, const std::string& project,
                                                              const TableDef& table) {
  if (table.schemaless()) return std::vector<UniqueViolation>{};
  auto r = detail::EnsureUniqueKeys(*backend_, ctx, project, table);
  if (!r.ok()) return errors::Storage(r.error());
  return r;
}

// ---- namespace and tables ------------------------------------------------------------------

Status Client::CreateDB(const Ctx& ctx, const std::string& project) {
  const Dialect d = dialect();
  // A SQLite project is a file and not a namespace inside a server, so there is nothing to create
  // by statement.
  if (d == Dialect::kSQLite) return Ok();
  Sql s;
  if (d == Dialect::kMySQL) {
    s.Raw("CREATE DATABASE IF NOT EXISTS " + QuoteIdent(d, project) + " DEFAULT CHARACTER SET = `utf8mb4`;");
  } else {
    s.Raw("CREATE SCHEMA IF NOT EXISTS " + QuoteIdent(d, project) + ";");
  }
  auto r = Run(ctx, project, s);
  if (!r.ok()) {
    // Two creators of one PostgreSQL schema may race past IF NOT EXISTS: the loser finds it done.
    if (d == Dialect::kPostgres && r.error().Text().find("23505") != std::string::npos) return Ok();
    return errors::Storage(r.error());
  }
  return Ok();
}

Status Client::CreateTable(const Ctx& ctx, const std::string& project, const TableDef& table) {
  if (table.schemaless()) return Ok();
  // The detail functions below get the backend and the session directly and do not pass through
  // Run or Ask, so the project has to be checked here.
  DS_RETURN_IF_ERROR(CheckTxProject(project));
  auto exists = detail::TableExists(*backend_, ctx, tx_, project, table);
  if (!exists.ok()) return errors::Storage(exists.error());
  // An existing table is accepted as it stands, even when it lacks declared columns; adding those
  // is the work of UpdateTable.
  if (exists.value()) return Ok();
  auto st = detail::CreateTableFromDef(*backend_, ctx, tx_, project, table);
  if (st.ok()) return Ok();
  // Only a missing namespace is repaired, and creation is tried once more after it. st then holds
  // the error of the second attempt, which is the one returned at the end.
  if (Classify(dialect(), project, st.error()) == ErrorKind::kNamespaceMissing) {
    DS_RETURN_IF_ERROR(CreateDB(ctx, project));
    st = detail::CreateTableFromDef(*backend_, ctx, tx_, project, table);
    if (st.ok()) return Ok();
  }
  // A concurrent repair of the same project may have created it meanwhile (PostgreSQL reports the
  // race as a unique violation in its catalogue).
  if (!tx_) {
    // Looks again only outside a transaction, because PostgreSQL refuses further statements in a
    // transaction once one has failed. If this check fails as well, the creation error is still
    // the one reported.
    auto now = detail::TableExists(*backend_, ctx, tx_, project, table);
    if (now.ok() && now.value()) return Ok();
  }
  return errors::Storage(st.error());
}

Status Client::UpdateTable(const Ctx& ctx, const std::string& project, const TableDef& table) {
  if (table.schemaless()) return Ok();
  DS_RETURN_IF_ERROR(CheckTxProject(project));
  auto st = detail::MigrateTable(*backend_, ctx, tx_, project, table);
  if (st.ok()) return Ok();
  if (Classify(dialect(), project, st.error()) == ErrorKind::kNamespaceMissing) {
    DS_RETURN_IF_ERROR(CreateDB(ctx, project));
    st = detail::MigrateTable(*backend_, ctx, tx_, project, table);
    if (st.ok()) return Ok();
  }
  return errors::Storage(st.error());
}

// ---- statements ----------------------------------------------------------------------------

namespace {

void FillTimes(const TableDef& table, const Clock& clock, Row* row, bool on_create) {
  for (const auto& c : table.columns()) {
    // On create both kinds of time column are filled, but only where the value is absent, null or
    // the zero time, so a caller can set its own creation time. On update only auto-update columns
    // are touched, and the last condition overwrites even a value the caller passed.
    const bool wanted = on_create ? (c.auto_create_time || c.auto_update_time) : c.auto_update_time;
    if (!wanted) continue;
    auto it = row->find(c.name);
    if (it == row->end() || IsNull(it->second) ||
        (std::holds_alternative<Time>(it->second) && std::get<Time>(it->second) == Time{}) ||
        (!on_create && c.auto_update_time)) {
      (*row)[c.name] = ToTime(clock.Now());
    }
  }
}

Sql InsertSql(Dialect d, const std::string& qualified, const TableDef& table, const Row& row) {
  Sql s("INSERT INTO ");
  s.Raw(qualified).Raw(" (");
  bool first = true;
  // The column list and the value list come from two passes over the same unchanged row, so they
  // have the same order and each parameter meets its column. A row {a: 1, b: 2} gives two quoted
  // names and then two parameters, 1 and 2.
  for (const auto& [k, v] : row) {
    s.Raw(first ? "" : ",").Raw(QuoteIdent(d, k));
    first = false;
  }
  s.Raw(") VALUES (");
  first = true;
  for (const auto& [k, v] : row) {
    s.Raw(first ? "" : ",").Param(ForColumn(table.Find(k), v));
    first = false;
  }
  s.Raw(")");
  return s;
}

// Gives the comma-separated assignments without the SET keyword. An empty row would give an empty
// clause and so an invalid statement; Update and UpdateMany return before that can happen.
Sql SetClause(Dialect d, const TableDef& table, const Row& changes) {
  Sql s;
  bool first = true;
  for (const auto& [k, v] : changes) {
    s.Raw(first ? "" : ",").Raw(QuoteIdent(d, k) + " = ").Param(ForColumn(table.Find(k), v));
    first = false;
  }
  return s;
}

}  // namespace

Result<int64_t> Client::Create(const Ctx& ctx, const std::string& project, const TableDef& table,
                               const Row& row) {
  // Works on a copy, as the filled-in times must not show in the caller's row. The emptiness test
  // follows FillTimes, so an empty row still goes in when the table has automatic time columns.
  Row r = row;
  FillTimes(table, clock(), &r, true);
  if (r.empty()) return errors::Storage(Error::Plain("empty record"));
  auto res = Run(ctx, project, InsertSql(dialect(), QualifiedName(project, table.name()), table, r));
  if (!res.ok()) return errors::Storage(res.error());
  return res;
}

Result<int64_t> Client::Save(const Ctx& ctx, const std::string& project, const TableDef& table,
                             const Row& row) {
  auto r = Create(ctx, project, table, row);
  if (r.ok()) return r;
  // Picks the smallest repair that fits the failure, and a failed repair returns its own error at
  // once. Errors that no schema change can cure, such as a duplicate key, leave through kOther
  // with the first result.
  switch (Classify(dialect(), project, r.error())) {
    case ErrorKind::kNamespaceMissing:
      DS_RETURN_IF_ERROR(CreateDB(ctx, project));
      DS_RETURN_IF_ERROR(CreateTable(ctx, project, table));
      break;
    case ErrorKind::kTableMissing:
      // CreateTable also creates a missing namespace by itself. On MySQL the database is ensured
      // beforehand, which does no harm when it exists because of IF NOT EXISTS.
      if (dialect() == Dialect::kMySQL) DS_RETURN_IF_ERROR(CreateDB(ctx, project));
      DS_RETURN_IF_ERROR(CreateTable(ctx, project, table));
      break;
    case ErrorKind::kColumnNotFound:
    case ErrorKind::kColumnLacking:
      DS_RETURN_IF_ERROR(UpdateTable(ctx, project, table));
      break;
    // The schema is fine here and only the prepared plan is out of date, so running the statement
    // again is enough.
    case ErrorKind::kStalePlan:
      break;
    case ErrorKind::kOther:
      return r;
  }
  // The first attempt failed, so this cannot insert the row twice. There is no third attempt: a
  // second failure is logged and returned.
  auto again = Create(ctx, project, table, row);
  if (!again.ok()) log::Warn("元数据库修复后写入仍失败: {}", again.error());
  return again;
}

// Runs op once; on a failure that names a missing column (or a stale plan) brings the table in line
// and runs it again; a missing namespace or table is answered by on_missing.
template <typename T, typename Op, typename Missing>
static Result<T> WithRepair(Client& c, const Ctx& ctx, const std::string& project, const TableDef& table,
                            Op op, Missing on_missing) {
  // op may run twice, so it must build its statement afresh on each call and must not move out of
  // what it captures. on_missing is called at most once, and op does not run after it.
  auto r = op();
  if (r.ok()) return r;
  switch (Classify(c.dialect(), project, r.error())) {
    case ErrorKind::kNamespaceMissing:
    case ErrorKind::kTableMissing:
      // A missing namespace or table is not created on this path, unlike in Save: FindFilter
      // answers it with an empty result, the by-id operations with a not-found error.
      return on_missing(r.error());
    case ErrorKind::kColumnNotFound:
    case ErrorKind::kColumnLacking:
      DS_RETURN_IF_ERROR(c.UpdateTable(ctx, project, table));
      break;
    case ErrorKind::kStalePlan:
      break;
    case ErrorKind::kOther:
      return r;
  }
  auto again = op();
  if (!again.ok()) log::Warn("元数据库修复后语句仍失败: {}", again.error());
  return again;
}

// The by-id rule: reads and updates of a row in a missing namespace or table find no resource.
template <typename T, typename Op>
static Result<T> WithIdRepair(Client& c, const Ctx& ctx, const std::string& project, const TableDef& table,
                              Op op) {
  return WithRepair<T>(c, ctx, project, table, op,
                       [](const Error& e) -> Result<T> { return NotFoundWithCause(e); });
}

Result<std::optional<Row>> Client::FindByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                                            const std::string& id) {
  // There are three outcomes to tell apart: a row, nullopt when the table exists but has no such
  // id, and an error, which includes the not-found error for a missing table.
  return WithIdRepair<std::optional<Row>>(*this, ctx, project, table, [&]() -> Result<std::optional<Row>> {
    Sql s("SELECT * FROM ");
    s.Raw(QualifiedName(project, table.name()))
        .Raw(" WHERE " + QuoteIdent(dialect(), "id") + " = ")
        .Param(id);
    s.Raw(" LIMIT 1");
    auto res = Ask(ctx, project, s);
    if (!res.ok()) return errors::Storage(res.error());
    auto rows = ToRows(table, std::move(res).value());
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows[0]));
  });
}

Result<FindResult> Client::FindMany(const Ctx& ctx, const std::string& project, const TableDef& table,
                                    const QueryOption& option) {
  auto plan = detail::PlanSelect(dialect(), QualifiedName(project, table.name()), table, option, clock());
  FindResult out;
  // without_body implies the count even if with_count is not set, and returns before any row is
  // read. With with_count alone two separate statements run, so a write between them may show in
  // one and not in the other.
  if (option.without_body || option.with_count) {
    auto res = Ask(ctx, project, plan.Count());
    if (!res.ok()) return errors::Storage(res.error());
    out.count = CountOf(res.value());
    if (option.without_body) return out;
  }
  auto res = Ask(ctx, project, plan.Rows());
  if (!res.ok()) return errors::Storage(res.error());
  out.rows = ToRows(table, std::move(res).value());
  return out;
}

Result<FindResult> Client::FindFilter(const Ctx& ctx, const std::string& project, const TableDef& table,
                                      const QueryOption& option) {
  // Lists of a namespace or table that does not exist yet are empty.
  return WithRepair<FindResult>(
      *this, ctx, project, table, [&]() { return FindMany(ctx, project, table, option); },
      [](const Error&) -> Result<FindResult> { return FindResult{}; });
}

Result<int64_t> Client::FindCount(const Ctx& ctx, const std::string& project, const TableDef& table,
                                  const QueryOption& option) {
  // Copies only what decides which rows are counted, the filter and the grouping, so the caller's
  // other options have no influence. Nothing is repaired here: a missing table is an error,
  // whereas FindFilter with without_body gives 0.
  QueryOption scope;
  scope.filter = option.filter;
  scope.group_by = option.group_by;
  scope.group_fields = option.group_fields;
  auto plan = detail::PlanSelect(dialect(), QualifiedName(project, table.name()), table, scope, clock());
  auto res = Ask(ctx, project, plan.Count());
  if (!res.ok()) return errors::Storage(res.error());
  return CountOf(res.value());
}

Result<int64_t> Client::Update(const Ctx& ctx, const std::string& project, const TableDef& table,
                               const std::string& id, const Row& changes) {
  Row r = changes;
  FillTimes(table, clock(), &r, false);
  // Reached with nothing to write only when the caller gave no change and the table has no
  // auto-update column. With such a column, empty changes still run an update that sets just the
  // time.
  if (r.empty()) return int64_t{0};
  Sql s("UPDATE ");
  s.Raw(QualifiedName(project, table.name())).Raw(" SET ").Append(SetClause(dialect(), table, r));
  s.Raw(" WHERE " + QuoteIdent(dialect(), "id") + " = ").Param(id);
  auto res = Run(ctx, project, s);
  if (!res.ok()) return errors::Storage(res.error());
  return res;
}

Result<int64_t> Client::UpdateByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                                   const std::string& id, const Row& changes) {
  return WithIdRepair<int64_t>(*this, ctx, project, table,
                               [&]() { return Update(ctx, project, table, id, changes); });
}

Result<int64_t> Client::UpdateMany(const Ctx& ctx, const std::string& project, const TableDef& table,
                                   const QueryOption& option, const Row& changes) {
  // Tested before the filter, so a call without changes gives 0 and no error even when its filter
  // is empty too.
  if (changes.empty()) return int64_t{0};
  Sql where = detail::BuildFilter(dialect(), option.filter, clock());
  // As database/sql ORMs do: a change of every row must not happen by an empty filter.
  if (where.empty()) return errors::Storage(Error::Plain("WHERE conditions required"));
  Sql s("UPDATE ");
  // The SET values are added before those of the filter, which keeps the bound parameters in the
  // order in which they stand in the text.
  s.Raw(QualifiedName(project, table.name())).Raw(" SET ").Append(SetClause(dialect(), table, changes));
  s.Raw(" WHERE ").Append(where);
  auto res = Run(ctx, project, s);
  if (!res.ok()) return errors::Storage(res.error());
  return res;
}

Result<int64_t> Client::ReplaceByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                                    const std::string& id, const Row& row) {
  // Update and insert form one op, so after a repair for a missing column both steps start again.
  // A missing table ends in the not-found error and is not created.
  return WithIdRepair<int64_t>(*this, ctx, project, table, [&]() -> Result<int64_t> {
    Row changes = row;
    // The id argument wins over an id inside the row. With id "7" and row {id: "9", name: "x"} the
    // update sets only name where id is "7"; if it affects no row, {id: "7", name: "x"} is
    // inserted.
    changes.erase("id");
    DS_ASSIGN_OR_RETURN(int64_t n, Update(ctx, project, table, id, changes));
    if (n > 0) return n;
    Row full = row;
    full["id"] = id;
    return Create(ctx, project, table, full);
  });
}

Result<int64_t> Client::DeleteByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                                   const std::string& id) {
  Sql s("DELETE FROM ");
  s.Raw(QualifiedName(project, table.name())).Raw(" WHERE " + QuoteIdent(dialect(), "id") + " = ").Param(id);
  // An id that matches no row gives 0, not an error. There is no repair either, so a missing table
  // comes back as a storage error.
  auto res = Run(ctx, project, s);
  if (!res.ok()) return errors::Storage(res.error());
  return res;
}

Result<int64_t> Client::DeleteFilter(const Ctx& ctx, const std::string& project, const TableDef& table,
                                     const QueryOption& option) {
  Sql where = detail::BuildFilter(dialect(), option.filter, clock());
  // Without a condition the statement would empty the table, so an empty filter is refused before
  // any SQL is sent.
  if (where.empty()) return errors::Storage(Error::Plain("WHERE conditions required"));
  Sql s("DELETE FROM ");
  s.Raw(QualifiedName(project, table.name())).Raw(" WHERE ").Append(where);
  auto res = Run(ctx, project, s);
  if (!res.ok()) return errors::Storage(res.error());
  return res;
}

Status Client::Transaction(const Ctx& ctx, const std::string& project,
                           const std::function<Status(Client& tx)>& fn) {
  // A nested call opens nothing of its own: fn runs on the same client, and neither commit nor
  // rollback happens here. A failure inside it undoes the work only if the outer callback passes
  // the error on.
  if (tx_) {  // already inside a transaction
    DS_RETURN_IF_ERROR(CheckTxProject(project));
    return fn(*this);
  }
  // One pinned session for the whole transaction; it goes back to the pool (or is closed when left
  // broken or still inside a transaction) when this function returns.
  auto db = backend_->DbFor(project);
  if (!db.ok()) return errors::Storage(db.error());
  auto session = db.value()->Pin(ctx);
  if (!session.ok()) return errors::Storage(session.error());
  sqldb::Session* conn = session.value().get();
  // SQLite's IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first
  // write, where a transaction that has already read can fail because another writer came in
  // between.
  const char* begin = dialect() == Dialect::kSQLite ? "BEGIN IMMEDIATE" : "BEGIN";
  auto b = backend_->Exec(ctx, project, conn, Sql(begin));
  if (!b.ok()) return errors::Storage(b.error());
  // Binds the new client to the pinned session, so the statements in fn run between this BEGIN and
  // COMMIT. session is declared earlier and thus destroyed later than txc, which keeps the
  // borrowed pointer valid.
  auto txc = backend_->MakeClient(conn, project);
  Status st = fn(*txc);
  if (st.ok()) {
    auto c = backend_->Exec(ctx, project, conn, Sql("COMMIT"));
    if (c.ok()) return Ok();
    // A failed COMMIT falls through to the rollback below and its error becomes the result, so Ok
    // is returned only after a commit that succeeded.
    st = errors::Storage(c.error());
  }
  // Rolled back even when the call's deadline has passed: the connection must come back clean.
  auto rb = backend_->Exec(Ctx::WithTimeout(std::chrono::seconds(10)), project, conn, Sql("ROLLBACK"));
  // A failed rollback is only logged; the caller gets the error of fn or of the COMMIT, which is
  // what caused the rollback.
  if (!rb.ok()) log::Warn("元数据库事务回滚失败: {}", rb.error());
  return st;
}

}  // namespace ds::metadb
