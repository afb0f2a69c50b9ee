// SQLite connection: one sqlite3 handle; statements are interrupted through the progress handler
// when the call's Ctx ends. Times are stored as local-time texts with microseconds, which sort like
// the times they show and compare with the "2006-01-02 15:04:05" texts of dynamic filter values.
#include <sqlite3.h>

#include <filesystem>

#include "metadb/detail/conn.h"

namespace ds::metadb::detail {
namespace {

// Runs one statement at a time, since ctx_ can hold only one context. The handle is opened without
// SQLite's own mutex, so two threads must not use it at once.
class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {
    // Waits up to 10 seconds for another connection's lock instead of failing at once. It is set
    // first so that it also covers the journal_mode statement below.
    sqlite3_busy_timeout(db_, 10000);
    // SQLite calls Progress about every 1000 virtual machine steps and keeps the pointer to this
    // object, which must therefore stay at its address.
    sqlite3_progress_handler(db_, 1000, &SQLiteConn::Progress, this);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  ~SQLiteConn() override { sqlite3_close_v2(db_); }

  Result<int64_t> Exec(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) override {
    int64_t affected = 0;
    auto st = Run(ctx, sql, args, nullptr);
    if (!st.ok()) return st.error();
    // Counts the rows of the last completed INSERT, UPDATE or DELETE; other statements, such as
    // CREATE TABLE, leave the number as it was.
    affected = sqlite3_changes(db_);
    return affected;
  }

  Result<QueryResult> Query(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) override {
    QueryResult out;
    auto st = Run(ctx, sql, args, &out);
    if (!st.ok()) return st.error();
    return out;
  }

  bool Healthy() const override { return true; }

 private:
  // A non-zero result makes the running sqlite3_step fail as interrupted. Without a context, as
  // during the constructor, nothing is interrupted.
  static int Progress(void* self) {
    auto* c = static_cast<SQLiteConn*>(self);
    return c->ctx_ && c->ctx_->Done() ? 1 : 0;
  }

  // The context's reason comes first, because SQLite itself would only report an interruption.
  Error Fail(const Ctx& ctx) {
    if (ctx.Done()) return Error::Plain(ctx.Reason());
    return Error::Plain(sqlite3_errmsg(db_));
  }

  Status Run(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args, QueryResult* out) {
    if (ctx.Done()) return Error::Plain(ctx.Reason());
    ctx_ = &ctx;
    // Clears ctx_ on each return path; the context belongs to the caller and may be gone once Run
    // has returned.
    struct Reset {
      SQLiteConn* c;
      ~Reset() { c->ctx_ = nullptr; }
    } reset{this};
    sqlite3_stmt* stmt = nullptr;
    // The last argument is null, so only the first statement in the text is compiled and run.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      return Fail(ctx);
    }
    // Finalizes the statement on each later return, after Fail has read the message.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    for (size_t i = 0; i < args.size(); ++i) {
      const int idx = static_cast<int>(i + 1);
      const Value& v = args[i];
      int rc = SQLITE_OK;
      if (IsNull(v))
        rc = sqlite3_bind_null(stmt, idx);
      else if (auto* b = std::get_if<bool>(&v))
        rc = sqlite3_bind_int64(stmt, idx, *b ? 1 : 0);
      else if (auto* n = std::get_if<int64_t>(&v))
        rc = sqlite3_bind_int64(stmt, idx, *n);
      else if (auto* d = std::get_if<double>(&v))
        rc = sqlite3_bind_double(stmt, idx, *d);
      else if (auto* s = std::get_if<std::string>(&v))
        rc = sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else if (auto* t = std::get_if<Time>(&v)) {
        const std::string text = FormatLocalTime(*t, true);
        // SQLITE_TRANSIENT makes SQLite copy the bytes. That is essential here, as text ends with
        // this block, before the statement is stepped.
        rc = sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) return Fail(ctx);
    }
    const int ncol = sqlite3_column_count(stmt);
    if (out) {
      for (int c = 0; c < ncol; ++c) out->columns.emplace_back(sqlite3_column_name(stmt, c));
    }
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(ctx);
      // Rows nobody asked for are still stepped through, so that the statement runs to its end.
      if (!out) continue;
      std::vector<Value> row;
      row.reserve(ncol);
      for (int c = 0; c < ncol; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_NULL:
            row.emplace_back();
            break;
          default: {
            // Text and blobs both become strings, with zero bytes kept because the length is
            // passed. An empty blob gives a null pointer, hence the fallback.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
            const int n = sqlite3_column_bytes(stmt, c);
            row.emplace_back(std::string(p ? p : "", static_cast<size_t>(n)));
          }
        }
      }
      out->rows.push_back(std::move(row));
    }
    return Ok();
  }

  sqlite3* db_;
  const Ctx* ctx_ = nullptr;  // the running statement's context, read by the progress handler
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteSettings& s) {
  std::filesystem::path p(s.path);
  if (p.has_parent_path()) {
    // The error is not examined: if the directory is missing, opening the file fails and reports
    // it.
    std::error_code ec;
    // Mode 0777 less the umask, as mkdir -p does.
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(s.path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the close frees the handle. The handle exists even after most
    // failures; it is null only when SQLite could not allocate it, and closing null does nothing.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error::Plain(text);
  }
  return std::unique_ptr<Conn>(new SQLiteConn(db));
}

}  // namespace ds::metadb::detail
