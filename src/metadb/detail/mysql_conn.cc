// MySQL/MariaDB connection over the MariaDB C connector with server-side prepared statements (every
// value bound). Errors read "Error <n> (<sqlstate>): <message>". Affected rows count matched rows
// (CLIENT_FOUND_ROWS), so an update that changes nothing still finds its row. Times are written
// and read as local time (DATETIME has no zone).
#include <fmt/format.h>
#include <mysql.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "metadb/detail/conn.h"

namespace ds::metadb::detail {
namespace {

MYSQL_TIME ToMysqlTime(Time t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, corrected here to secs -1 and frac
  // 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  MYSQL_TIME m{};
  m.year = tm.tm_year + 1900;
  m.month = tm.tm_mon + 1;
  m.day = tm.tm_mday;
  m.hour = tm.tm_hour;
  m.minute = tm.tm_min;
  m.second = tm.tm_sec;
  m.second_part = frac;
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// Interrupts the statement running on one connection when the call's Ctx ends, with KILL QUERY
// sent over a second, short-lived connection.
class Watchdog {
 public:
  // The thread copies ctx but keeps s by reference, so the settings must outlive this object;
  // MySQLConn passes its own member.
  Watchdog(const Ctx& ctx, const MySQLSettings& s, unsigned long thread_id) {
    thread_ = std::thread([this, ctx, &s, thread_id] {
      std::unique_lock lock(mu_);
      while (!finished_) {
        // Ctx is polled, so its end is noticed about 20 ms late at most. The destructor's notify
        // cuts the wait short, and a spurious wakeup just goes round the loop again.
        cv_.wait_for(lock, std::chrono::milliseconds(20));
        if (finished_ || !ctx.Done()) continue;
        // Released before the network work, so the destructor can set finished_ at once. It still
        // waits in join until Kill returns.
        lock.unlock();
        Kill(s, thread_id);
        return;
      }
    });
  }
  // Joining here means that no KILL QUERY is still being sent by this thread when the connection
  // goes on to its next statement.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  // A second connection is needed because the first is busy with its statement. KILL QUERY ends
  // the statement but leaves its connection open. Failure to connect or to send is ignored: the
  // statement then runs on until it ends by itself.
  static void Kill(const MySQLSettings& s, unsigned long thread_id) {
    MYSQL* k = mysql_init(nullptr);
    if (!k) return;
    unsigned timeout = 5;
    mysql_options(k, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (mysql_real_connect(k, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr,
                           static_cast<unsigned>(s.port), nullptr, 0)) {
      const std::string q = "KILL QUERY " + std::to_string(thread_id);
      mysql_real_query(k, q.data(), q.size());
    }
    mysql_close(k);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // guarded by mu_
  std::thread thread_;
};

// Owns the MYSQL handle and closes it on destruction. Exec and Query both go through Guarded,
// which adds the watchdog, to Run, which talks to the server; a null out tells Run that the caller
// wants no rows. Once healthy_ is false it stays so, and the pool should drop the connection.
class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* m, MySQLSettings s) : m_(m), settings_(std::move(s)) {}
  ~MySQLConn() override { mysql_close(m_); }

  Result<int64_t> Exec(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) override {
    int64_t affected = 0;
    auto st = Guarded(ctx, sql, args, nullptr, &affected);
    if (!st.ok()) return st.error();
    return affected;
  }

  Result<QueryResult> Query(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) override {
    QueryResult out;
    int64_t affected = 0;
    auto st = Guarded(ctx, sql, args, &out, &affected);
    if (!st.ok()) return st.error();
    return out;
  }

  bool Healthy() const override { return healthy_; }

 private:
  // Must be called before the statement is closed, since number, state and text are read from its
  // handle. The listed error numbers mark the connection as unusable; other errors leave it fit
  // for reuse.
  Error StmtError(MYSQL_STMT* s) {
    const unsigned n = mysql_stmt_errno(s);
    if (n == 2006 || n == 2013 || n == 2055) healthy_ = false;
    return Error::Plain(fmt::format("Error {} ({}): {}", n, mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
  }

  Status Guarded(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args, QueryResult* out,
                 int64_t* affected) {
    if (ctx.Done()) return Error::Plain(ctx.Reason());
    Status st;
    {
      // The inner scope ends the watchdog before the result is judged, so its thread is gone by
      // the time Guarded returns.
      Watchdog dog(ctx, settings_, mysql_thread_id(m_));
      st = Run(ctx, sql, args, out, affected);
    }
    // A killed statement reports an interruption from the server; the caller gets the reason of
    // its own Ctx instead. A statement that succeeded just as the Ctx ended keeps its success.
    if (!st.ok() && ctx.Done()) return Error::Plain(ctx.Reason());
    return st;
  }

  // The counterpart of StmtError for calls made on the connection itself, which keep their error
  // there and not in a statement handle. The two lists of numbers should stay the same.
  Error ConnError() {
    const unsigned n = mysql_errno(m_);
    if (n == 2006 || n == 2013 || n == 2055) healthy_ = false;
    return Error::Plain(fmt::format("Error {} ({}): {}", n, mysql_sqlstate(m_), mysql_error(m_)));
  }

  Status Run(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args, QueryResult* out,
             int64_t* affected) {
    if (ctx.Done()) return Error::Plain(ctx.Reason());
    // Query passes out, so it is prepared even without arguments.
    if (!out && args.empty()) {
      // Transaction control and DDL go through the text protocol (not every one can be prepared).
      if (mysql_real_query(m_, sql.data(), sql.size())) return ConnError();
      *affected = static_cast<int64_t>(mysql_affected_rows(m_));
      // Each pending result has to be taken off the connection, or the next command would fail as
      // out of sync. The count was read before this loop, so it is that of the first result.
      do {
        if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
      } while (mysql_next_result(m_) == 0);
      return Ok();
    }
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (!s)
      return Error::Plain(
          fmt::format("Error {} ({}): {}", mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
    // Closes the statement on every return below. The StmtError calls in those returns build their
    // text before the guard runs.
    std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)> guard(s, mysql_stmt_close);
    if (mysql_stmt_prepare(s, sql.data(), sql.size())) return StmtError(s);

    // Parameters: storage kept alive until execution.
    std::vector<MYSQL_BIND> binds(args.size());
    // The binds point into these vectors, so they get their full size here and must not grow
    // before the execute call. Each argument uses the slot of its own index, and the other slots
    // stay unused.
    std::vector<long long> ints(args.size());
    std::vector<double> doubles(args.size());
    std::vector<MYSQL_TIME> times(args.size());
    std::vector<unsigned long> lengths(args.size());
    std::vector<std::string> texts(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      if (IsNull(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* x = std::get_if<bool>(&v)) {
        // A bool travels as the integer 1 or 0.
        ints[i] = *x ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* d = std::get_if<double>(&v)) {
        doubles[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (auto* t = std::get_if<Time>(&v)) {
        times[i] = ToMysqlTime(*t);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      } else {
        // The last branch expects a string; std::get throws for any other kind of value. The
        // length is passed explicitly, so a text may contain zero bytes.
        texts[i] = std::get<std::string>(v);
        lengths[i] = texts[i].size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data())) return StmtError(s);
    if (mysql_stmt_execute(s)) return StmtError(s);

    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    // No metadata means that the statement produces no result set, as with an INSERT or UPDATE.
    if (!meta) {
      *affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
      return Ok();
    }
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta_guard(meta, mysql_free_result);
    const unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Every column is fetched as text and typed by the field's type.
    std::vector<MYSQL_BIND> res(nf);
    // Each column starts with a 256-byte buffer that is reused for every row. A longer value is
    // cut there, but lens still receives its full length, which the loop below uses to fetch it
    // again.
    std::vector<std::string> bufs(nf, std::string(256, '\0'));
    std::vector<unsigned long> lens(nf);
    std::vector<my_bool> nulls(nf), errs(nf);
    for (unsigned c = 0; c < nf; ++c) {
      std::memset(&res[c], 0, sizeof res[c]);
      res[c].buffer_type = MYSQL_TYPE_STRING;
      res[c].buffer = bufs[c].data();
      res[c].buffer_length = bufs[c].size();
      res[c].length = &lens[c];
      res[c].is_null = &nulls[c];
      res[c].error = &errs[c];
      if (out) out->columns.emplace_back(fields[c].name);
    }
    if (mysql_stmt_bind_result(s, res.data())) return StmtError(s);
    for (;;) {
      const int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      // A truncated row returns a code other than 1 and MYSQL_NO_DATA, and so goes on to the
      // column loop.
      if (rc == 1) return StmtError(s);
      std::vector<Value> row;
      row.reserve(nf);
      for (unsigned c = 0; c < nf; ++c) {
        if (nulls[c]) {
          row.emplace_back();
          continue;
        }
        std::string text;
        // A text of 1000 bytes exceeds the 256 of its buffer, so the column is fetched again from
        // offset 0 into a string of exactly 1000 bytes. This has to happen before the next fetch
        // moves to another row.
        if (lens[c] > bufs[c].size()) {
          text.assign(lens[c], '\0');
          MYSQL_BIND big{};
          big.buffer_type = MYSQL_TYPE_STRING;
          big.buffer = text.data();
          big.buffer_length = text.size();
          unsigned long got = 0;
          big.length = &got;
          if (mysql_stmt_fetch_column(s, &big, c, 0)) return StmtError(s);
        } else {
          text.assign(bufs[c].data(), lens[c]);
        }
        row.push_back(Typed(fields[c], std::move(text)));
      }
      // Exec with arguments may meet a result set too; its rows are read to the end and dropped.
      if (out) out->rows.push_back(std::move(row));
    }
    *affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
    return Ok();
  }

  // Integers come back as int64_t, so a bool stored in a TINYINT column reads as 0 or 1 and not as
  // a bool. Decimals become doubles and can lose digits beyond a double's precision. A date that
  // ParseTimeText doesn't accept stays text.
  static Value Typed(const MYSQL_FIELD& f, std::string text) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        return std::strtod(text.c_str(), nullptr);
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE:
        if (auto t = ParseTimeText(text)) return *t;
        return text;
      default:
        return text;
    }
  }

  MYSQL* m_;
  const MySQLSettings settings_;  // for the watchdog's second connection
  bool healthy_ = true;
};

// The first "charset=" pair wins, and of a comma list only the first entry is used:
// "charset=utf8mb4,utf8&parseTime=True" gives "utf8mb4". Without such a pair the result is
// "utf8mb4" as well.
std::string CharsetFrom(const std::string& params) {
  // "charset=utf8mb4&parseTime=True": only the character set matters to this client.
  size_t pos = 0;
  while (pos < params.size()) {
    size_t amp = params.find('&', pos);
    std::string kv = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind("charset=", 0) == 0) {
      std::string cs = kv.substr(8);
      return cs.substr(0, cs.find(','));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "utf8mb4";
}

}  // namespace

Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLSettings& s) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error::Plain("mysql_init failed");
  const std::string cs = CharsetFrom(s.parameters);
  // Character set and timeout have to be set between mysql_init and the connect call to take
  // effect on this connection.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, cs.c_str());
  unsigned timeout = 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          s.db_name.empty() ? nullptr : s.db_name.c_str(), static_cast<unsigned>(s.port),
                          nullptr, CLIENT_FOUND_ROWS)) {
    // The error text is copied before mysql_close, which frees the handle that holds it.
    std::string text = fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return Error::Plain(text);
  }
  // From here on the MySQLConn owns the handle, and it keeps a copy of the settings for its
  // watchdogs.
  return std::unique_ptr<Conn>(new MySQLConn(m, s));
}

}  // namespace ds::metadb::detail
