// SQLite through sqlite3: one database file per DSN; each pooled connection is its own handle.
// Columns declared DATE, DATETIME or TIMESTAMP read as times, BOOLEAN as booleans.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "sqldb/detail/drivers.h"
#include "sqldb/detail/text.h"

namespace ds::sqldb::detail {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Value Cell(sqlite3_stmt* st, int i, const std::string& decl) {
  const int kind = sqlite3_column_type(st, i);
  if (kind == SQLITE_NULL) return std::monostate{};
  const bool timeish = decl == "date" || decl == "datetime" || decl == "timestamp";
  switch (kind) {
    case SQLITE_INTEGER: {
      const auto v = static_cast<std::int64_t>(sqlite3_column_int64(st, i));
      if (decl == "boolean" || decl == "bool") return v != 0;
      if (timeish) return Time(std::chrono::seconds(v));
      return v;
    }
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      return Bytes(p, p + sqlite3_column_bytes(st, i));
    }
    default: {
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       sqlite3_column_bytes(st, i));
      if (timeish) {
        if (auto t = ParseDateTime(text)) return *t;
      }
      return text;
    }
  }
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Status Ping(Deadline) override {
    return Exec("SELECT 1", {}).ok() ? Ok() : Status(Error::Plain(sqlite3_errmsg(db_)));
  }

  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args) override {
    QueryResult out;
    DS_ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(sql, args, nullptr));
    const int n = sqlite3_column_count(st);
    std::vector<std::string> decls(n);
    for (int i = 0; i < n; ++i) {
      out.columns.emplace_back(sqlite3_column_name(st, i));
      const char* d = sqlite3_column_decltype(st, i);
      std::string declared = d ? d : "";
      decls[i] = Lower(declared.substr(0, declared.find('(')));
      out.column_types.push_back({out.columns.back(), declared, std::nullopt});
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Value> cells;
      cells.reserve(n);
      for (int i = 0; i < n; ++i) cells.push_back(Cell(st, i, decls[i]));
      out.rows.push_back(std::move(cells));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return Error::Plain(sqlite3_errmsg(db_));
    return out;
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    // Runs every statement of the text; the arguments go to the first one.
    std::string_view rest = sql;
    bool first = true;
    while (!rest.empty()) {
      const char* tail = nullptr;
      DS_ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(rest, first ? args : std::vector<Value>{}, &tail));
      first = false;
      if (st == nullptr) break;  // only blanks or comments left
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) return Error::Plain(sqlite3_errmsg(db_));
      rest = rest.substr(static_cast<size_t>(tail - rest.data()));
    }
    ExecResult r;
    r.rows_affected = static_cast<std::int64_t>(sqlite3_changes(db_));
    r.last_insert_id = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
    return r;
  }

  bool Broken() const override { return false; }

 private:
  Result<sqlite3_stmt*> Prepare(std::string_view sql, const std::vector<Value>& args, const char** tail) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, tail) != SQLITE_OK) {
      return Error::Plain(sqlite3_errmsg(db_));
    }
    if (st == nullptr) {
      if (!args.empty()) return Error::Plain("sql: no statement to bind the arguments to");
      return st;
    }
    const int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(args.size())) {
      sqlite3_finalize(st);
      return Error::Plain(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[i];
      int rc = SQLITE_OK;
      switch (KindOf(v)) {
        case ValueKind::kNull:
          rc = sqlite3_bind_null(st, i + 1);
          break;
        case ValueKind::kInt:
          rc = sqlite3_bind_int64(st, i + 1, std::get<std::int64_t>(v));
          break;
        case ValueKind::kFloat:
          rc = sqlite3_bind_double(st, i + 1, std::get<double>(v));
          break;
        case ValueKind::kBool:
          rc = sqlite3_bind_int(st, i + 1, std::get<bool>(v) ? 1 : 0);
          break;
        case ValueKind::kText: {
          const auto& s = std::get<std::string>(v);
          rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case ValueKind::kBytes: {
          const auto& b = std::get<Bytes>(v);
          rc = sqlite3_bind_blob64(st, i + 1, b.data(), b.size(), SQLITE_TRANSIENT);
          break;
        }
        case ValueKind::kTime: {
          const std::string s = FormatDateTime(std::get<Time>(v));
          rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return Error::Plain(sqlite3_errmsg(db_));
      }
    }
    return st;
  }

  sqlite3* db_;
};

}  // namespace

Result<Connector> SqliteConnector(std::string_view dsn) {
  return Connector([path = std::string(dsn)](Deadline) -> Result<std::unique_ptr<Conn>> {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
        nullptr);
    if (rc != SQLITE_OK) {
      std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return Error::Plain(text);
    }
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db));
  });
}

}  // namespace ds::sqldb::detail
