// SQLite through sqlite3: one database file per DSN; each pooled connection is its own handle.
// Columns declared DATE, DATETIME or TIMESTAMP read as times, BOOLEAN as booleans.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "sqldb/detail/drivers.h"
#include "sqldb/detail/text.h"

namespace ds::sqldb::detail {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Error SqliteError(sqlite3* db) {
  return Error::Database(sqlite3_errmsg(db), fmt::format("sqlite3:{}", sqlite3_extended_errcode(db)));
}

Value Cell(sqlite3_stmt* st, int i, const std::string& decl, Zone zone) {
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
        if (auto t = ParseDateTime(text, zone)) return *t;
      }
      return text;
    }
  }
}

class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, Zone zone) : db_(db), zone_(zone) {
    // Long statements notice the end of their call through the progress handler.
    sqlite3_progress_handler(db_, 1000, &SqliteConn::Progress, this);
  }
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Status Ping(const Deadline& deadline) override {
    auto r = Exec("SELECT 1", {}, deadline);
    if (!r.ok()) return r.error();
    return Ok();
  }

  // Each step reads the next row; a reader that stops the reading means no further step, so the
  // rest of the statement is never run.
  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                   RowReader& reader) override {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    Watch watch(this, deadline);
    DS_ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(sql, args, nullptr, deadline));
    if (st == nullptr) return reader.Head(ResultHead{});  // only blanks or comments
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, sqlite3_finalize);
    ResultHead head;
    const int n = sqlite3_column_count(st);
    std::vector<std::string> decls(n);
    for (int i = 0; i < n; ++i) {
      head.columns.emplace_back(sqlite3_column_name(st, i));
      const char* d = sqlite3_column_decltype(st, i);
      std::string declared = d ? d : "";
      decls[i] = Lower(declared.substr(0, declared.find('(')));
      head.column_types.push_back({head.columns.back(), declared, std::nullopt});
    }
    DS_RETURN_IF_ERROR(reader.Head(head));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Value> cells;
      cells.reserve(n);
      for (int i = 0; i < n; ++i) cells.push_back(Cell(st, i, decls[i], zone_));
      DS_RETURN_IF_ERROR(reader.Row(cells));
    }
    if (rc != SQLITE_DONE) return Fail(deadline);
    return Ok();
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                          const Deadline& deadline) override {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    Watch watch(this, deadline);
    // Runs every statement of the text; the arguments go to the first one.
    std::string_view rest = sql;
    bool first = true;
    while (!rest.empty()) {
      const char* tail = nullptr;
      DS_ASSIGN_OR_RETURN(sqlite3_stmt * st,
                          Prepare(rest, first ? args : std::vector<Value>{}, &tail, deadline));
      first = false;
      if (st == nullptr) break;  // only blanks or comments left
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) return Fail(deadline);
      rest = rest.substr(static_cast<size_t>(tail - rest.data()));
    }
    ExecResult r;
    r.rows_affected = static_cast<std::int64_t>(sqlite3_changes(db_));
    r.last_insert_id = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
    return r;
  }

  // A connection left inside a transaction is not reused.
  bool Broken() const override { return sqlite3_get_autocommit(db_) == 0; }

 private:
  struct Watch {
    Watch(SqliteConn* c, const Deadline& d) : c(c) { c->deadline_ = &d; }
    ~Watch() { c->deadline_ = nullptr; }
    SqliteConn* c;
  };

  static int Progress(void* self) {
    auto* c = static_cast<SqliteConn*>(self);
    return c->deadline_ && c->deadline_->Done() ? 1 : 0;
  }

  Error Fail(const Deadline& deadline) {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    return SqliteError(db_);
  }

  Result<sqlite3_stmt*> Prepare(std::string_view sql, const std::vector<Value>& args, const char** tail,
                                const Deadline& deadline) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, tail) != SQLITE_OK) {
      return Fail(deadline);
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
          // Local texts with microseconds on the service's own database: they sort like the times
          // they show and compare with the "2006-01-02 15:04:05" texts of dynamic filter values.
          const Time t = std::get<Time>(v);
          const std::string s = zone_ == Zone::kLocal ? FormatLocalTime(t, true) : FormatDateTime(t);
          rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return SqliteError(db_);
      }
    }
    return st;
  }

  sqlite3* db_;
  const Zone zone_;
  const Deadline* deadline_ = nullptr;  // the running call's, read by the progress handler
};

// For statements a caller wrote on a read-only file: nothing that reaches another file or changes
// the connection, and no read of the hidden tables (also through a view).
int ReadOnlyAuthorizer(void* hidden, int action, const char* table, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
      return SQLITE_DENY;
    case SQLITE_READ:
      if (table == nullptr || hidden == nullptr) return SQLITE_OK;
      for (const auto& t : *static_cast<const std::vector<std::string>*>(hidden)) {
        if (sqlite3_stricmp(t.c_str(), table) == 0) return SQLITE_DENY;
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace

Connector SqliteConnector(std::string path, const Options& options) {
  return Connector([path = std::move(path), options](const Deadline&) -> Result<std::unique_ptr<Conn>> {
    // Sources are opened as they are: never created, never read as URIs (which could name other
    // files or options). Only the service's own database is created with its folder.
    int flags =
        (options.sqlite_read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (options.sqlite_create && !options.sqlite_read_only) {
      flags |= SQLITE_OPEN_CREATE;
      std::filesystem::path p(path);
      if (p.has_parent_path()) {
        std::error_code ec;
        // Mode 0777 less the umask, as mkdir -p does.
        std::filesystem::create_directories(p.parent_path(), ec);
      }
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error e = db ? SqliteError(db) : Error::Database(sqlite3_errstr(rc), fmt::format("sqlite3:{}", rc));
      sqlite3_close_v2(db);
      return e;
    }
    sqlite3_extended_result_codes(db, 1);
    if (options.sqlite_read_only) {
      // The hidden list lives in the connector's copy of the options, which the pool keeps as long
      // as any of its connections.
      sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
      sqlite3_set_authorizer(db, &ReadOnlyAuthorizer,
                             const_cast<std::vector<std::string>*>(options.sqlite_hidden_tables.get()));
    }
    sqlite3_busy_timeout(db, options.sqlite_create ? 10000 : 5000);
    if (options.sqlite_create && !options.sqlite_read_only)
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db, options.time_zone));
  });
}

}  // namespace ds::sqldb::detail
