// MySQL and MariaDB through the MariaDB C connector. Arguments are interpolated client-side with the
// connection's own escaping (the text protocol then reports every column type uniformly).
#include <fmt/format.h>
#include <mysql.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "sqldb/detail/drivers.h"
#include "sqldb/detail/text.h"
#include "sqldb/quote.h"

namespace ds::sqldb::detail {
namespace {

// Splits a DSN into connection settings and wraps those in a connector that opens, configures and
// hands over one client connection per call. On that connection, arguments become literals inside
// the statement text; QueryEach then streams rows to a reader, while Exec returns only counts.
// Both run under a watch, a repeating task on the shared timer that sends a kill over a second
// connection once the deadline passes, so the watch has to be cancelled as soon as the statement
// is done. A connection that lost its server, was stopped in mid-result or still has a transaction
// open reports itself as broken.
constexpr unsigned kBinaryCharset = 63;

}  // namespace

// Takes the form user:password@tcp(host:port)/database?key=value. For example,
// "u:p@tcp(h:3307)/shop?parseTime=true" gives user u, password p, host h, port 3307, database shop
// and parse_time on. Credentials, address and parameters may be left out, but the slash may not.
Result<MysqlConnect> ParseMysqlDsn(std::string_view dsn) {
  MysqlConnect d;
  d.parse_time = false;
  d.target.charset.clear();
  // Searching for the slash, and below for the at sign, from the end lets a password contain
  // either character.
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos)
    return Error::Plain("invalid DSN: missing the slash separating the database name");
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    head = head.substr(at + 1);
    // The first colon ends the user name, so further colons belong to the password. Without a
    // colon the whole text is the user and the password stays unset.
    const size_t colon = cred.find(':');
    d.target.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.target.password = std::string(cred.substr(colon + 1));
  }
  if (!head.empty()) {
    const size_t open = head.find('(');
    if (open == std::string_view::npos || head.back() != ')')
      return Error::Plain("invalid DSN: network address not terminated (missing closing brace)");
    // Cuts out what lies between the brackets: "tcp(h:3307)" has 11 characters with the bracket at
    // index 3, so 11 - 3 - 2 = 6 characters remain, "h:3307".
    const std::string_view net = head.substr(0, open), addr = head.substr(open + 1, head.size() - open - 2);
    if (net == "tcp") {
      const size_t colon = addr.rfind(':');
      d.target.host = std::string(addr.substr(0, colon));
      if (colon != std::string_view::npos) {
        const std::string port(addr.substr(colon + 1));
        char* end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        // *end rejects trailing text such as "33x", and a number too large for long is clamped by
        // strtol and then fails the upper bound.
        if (port.empty() || *end || p <= 0 || p > 65535)
          return Error::Plain(fmt::format("invalid DSN: invalid port {}", port));
        d.target.port = static_cast<int>(p);
      }
    } else {
      // Sources are reached over TCP only: a local socket would log in as the service's own user.
      return Error::Plain(fmt::format("invalid DSN: unknown network {}", net));
    }
  }
  // Covers both a missing address part and an empty host, so "tcp(:3307)" keeps its port and goes
  // to the loopback address.
  if (d.target.host.empty()) d.target.host = "127.0.0.1";
  const size_t q = tail.find('?');
  d.target.db_name = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      const std::string_view kv = params.substr(0, amp);
      // Each turn removes one pair, and the last pair leaves params empty, which ends the loop.
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      const size_t eq = kv.find('=');
      const std::string_view k = kv.substr(0, eq), v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      // Of a charset list only the first entry is used: "utf8mb4,utf8" gives utf8mb4. A timeout
      // that does not start with a number becomes 0, which Connect takes as not set. Keys other
      // than these three are ignored.
      if (k == "charset")
        d.target.charset = std::string(v.substr(0, v.find(',')));
      else if (k == "parseTime")
        d.parse_time = (v == "true" || v == "1" || v == "True");
      else if (k == "timeout")
        d.timeout_sec = static_cast<unsigned>(std::atoi(std::string(v).c_str()));
    }
  }
  return d;
}

namespace {

// Reads the error from the handle, so it must run before mysql_close and before another call on
// the same handle replaces it. Error 1146 gives the native code "mysql:1146".
Error MysqlError(MYSQL* m) {
  return Error::Database(fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)),
                         fmt::format("mysql:{}", mysql_errno(m)));
}

// Client-side error numbers after which Fail gives the connection up. An error the server reports
// for a statement, such as 1064 for bad syntax, leaves it reusable.
bool LostConnection(unsigned err) {
  return err == 2006 || err == 2013 || err == 2055 || err == 2014;
}

// The protocol uses the same type codes for BLOB and TEXT columns and for binary and character
// strings, so the column's character set decides between the two names. An unlisted type gives an
// empty name.
std::string TypeName(const MYSQL_FIELD& f) {
  const bool binary = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return "TINYINT";
    case MYSQL_TYPE_SHORT:
      return "SMALLINT";
    case MYSQL_TYPE_LONG:
      return "INT";
    case MYSQL_TYPE_INT24:
      return "MEDIUMINT";
    case MYSQL_TYPE_LONGLONG:
      return "BIGINT";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_TINY_BLOB:
      return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB:
      return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB:
      return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB:
      return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      // The flags come before the character set because the server sends ENUM and SET columns
      // under a string type code, with only the flag to tell them apart.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    default:
      return "";
  }
}

// Picks the types whose reported length says how much the column can hold. That length counts
// bytes, so a VARCHAR(10) read over a connection with a four-byte character set shows 40. For
// numbers the field would be a display width.
bool HasLength(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
      return true;
    default:
      return false;
  }
}

Value Cell(const MYSQL_FIELD& f, const char* data, unsigned long len, bool parse_time, Zone zone) {
  // A null pointer is SQL NULL; an empty string arrives as a valid pointer with length 0 and must
  // stay distinct from it.
  if (data == nullptr) return std::monostate{};
  const std::string_view text(data, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      const std::string s(text);
      // strtoll sets errno only on failure, so an ERANGE left by an earlier call would turn a good
      // number into text. The largest unsigned BIGINT, 18446744073709551615, does set it and is
      // returned as a string.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == ERANGE || *end) return s;  // unsigned values beyond the signed range stay exact
      return static_cast<std::int64_t>(v);
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return std::strtod(std::string(text).c_str(), nullptr);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      // With parse_time off, or when ParseDateTime gives no value, the cell stays text. Readers of
      // a date column must therefore accept both kinds.
      if (parse_time) {
        if (auto t = ParseDateTime(text, zone)) return *t;
      }
      return std::string(text);
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return Bytes(text.begin(), text.end());
    case MYSQL_TYPE_NULL:
      return std::monostate{};
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
      // The same test as in TypeName, so a column named VARBINARY or BLOB yields Bytes and one
      // named VARCHAR or TEXT yields a string.
      if (f.charsetnr == kBinaryCharset) return Bytes(text.begin(), text.end());
      return std::string(text);
    default:
      return std::string(text);  // DECIMAL, TIME, JSON, ENUM, SET: exact text
  }
}

// Opens a client connection with the safe settings of this service: TCP only, no LOCAL INFILE, no
// authentication plugin that sends the password in the clear, bounded connect/read/write.
Result<MYSQL*> Connect(const MysqlConnect& c, const Options& o, const Deadline& deadline, bool quick) {
  if (deadline.Done()) return Error::Plain(deadline.Reason());
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error::Plain("mysql: out of memory");
  // The smallest non-zero limit wins. With 12.3 s left, an I/O bound of 30 and a DSN timeout of 5,
  // BoundSeconds gives 13 and the next line lowers it to 5. If all are 0, the library's default
  // applies.
  unsigned timeout = BoundSeconds(deadline, o.io_timeout);
  if (c.timeout_sec && (timeout == 0 || c.timeout_sec < timeout)) timeout = c.timeout_sec;
  if (quick) timeout = 5;
  if (timeout) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // These bound single reads and writes on the socket, not the statement as a whole; the overall
  // limit is the work of Watch.
  if (const unsigned io = static_cast<unsigned>(o.io_timeout.count())) {
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
  }
  // The client library reads the host name "localhost" as a request for the Unix socket unless the
  // protocol is fixed.
  const unsigned tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
  const my_bool off = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off);
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH,
                 "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password");
  if (!c.target.charset.empty()) mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, c.target.charset.c_str());
  // Multiple results are allowed because a CALL can return several, which DrainResults then
  // clears. Multiple statements in one text are not requested.
  unsigned long flags = CLIENT_MULTI_RESULTS;
  // Changes what Exec reports: an UPDATE that matches 3 rows but alters only 1 then counts 3
  // instead of 1.
  if (o.found_rows) flags |= CLIENT_FOUND_ROWS;
  if (!mysql_real_connect(m, c.target.host.c_str(), c.target.user.c_str(), c.target.password.c_str(),
                          c.target.db_name.empty() ? nullptr : c.target.db_name.c_str(),
                          static_cast<unsigned>(c.target.port), nullptr, flags)) {
    // The handle still has to be closed after a failed connect, and closing it frees the message,
    // so the error is built first.
    Error e = MysqlError(m);
    mysql_close(m);
    return e;
  }
  return m;
}

// Interrupts the statement running on one server thread with KILL QUERY over a second, short-lived
// connection.
void KillQuery(const MysqlConnect& c, const Options& o, unsigned long thread_id) {
  // Uses a deadline of its own because the caller's has usually passed, and Connect refuses an
  // expired one. A failure to connect or to kill is dropped, as the caller has its own error to
  // report.
  auto k = Connect(c, o, Deadline::WithTimeout(std::chrono::seconds(5)), true);
  if (!k.ok()) return;
  const std::string q = "KILL QUERY " + std::to_string(thread_id);
  mysql_real_query(*k, q.data(), q.size());
  mysql_close(*k);
}

// Owns the client handle and runs one statement at a time on it. Each method must leave no unread
// result behind, or the next statement fails as out of sync.
class MysqlConn final : public Conn {
 public:
  MysqlConn(MYSQL* m, std::shared_ptr<const MysqlConnect> target, const Options& options,
            std::shared_ptr<Timer> timer)
      : m_(m), target_(std::move(target)), options_(options), timer_(std::move(timer)) {}
  ~MysqlConn() override { mysql_close(m_); }

  Status Ping(const Deadline& deadline) override {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    if (mysql_ping(m_) != 0) return Fail(deadline);
    return Ok();
  }

  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                   RowReader& reader) override {
    DS_ASSIGN_OR_RETURN(std::string text, Statement(sql, args, deadline));
    // The watch stays on while the rows are read: they come as the server produces them.
    const std::uint64_t watch = Watch(deadline);
    // The status is stored, not returned at once, so that the watch is cancelled on failure too. A
    // watch left running would later kill whatever statement this server thread was then
    // executing.
    Status st = Stream(text, deadline, reader);
    timer_->Cancel(watch);
    return st;
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                          const Deadline& deadline) override {
    DS_RETURN_IF_ERROR(Run(sql, args, deadline));
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    ExecResult r;
    // Both counts are read before DrainResults, because moving to a further result overwrites
    // them.
    r.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
    r.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
    DrainResults();
    return r;
  }

  // The server repeats its status with its replies, so a transaction opened by plain SQL and not
  // yet ended is noticed here, and its locks and changes do not reach the next user.
  bool Broken() const override { return broken_ || (m_->server_status & SERVER_STATUS_IN_TRANS); }

 private:
  Error Fail(const Deadline& deadline) {
    // The connection's state is decided before the deadline is looked at. A killed statement comes
    // back as an interruption error, and the deadline's reason is the more useful answer.
    if (LostConnection(mysql_errno(m_))) broken_ = true;
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    return MysqlError(m_);
  }

  void DrainResults() {
    // mysql_next_result gives 0 for a further result, -1 for none and a positive number for an
    // error, so the loop also ends on failure.
    while (mysql_more_results(m_) && mysql_next_result(m_) == 0) {
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    }
  }

  Result<std::string> Literal(const Value& v) {
    switch (KindOf(v)) {
      case ValueKind::kNull:
        return std::string("NULL");
      case ValueKind::kInt:
        return std::to_string(std::get<std::int64_t>(v));
      case ValueKind::kFloat: {
        const double d = std::get<double>(v);
        // MySQL has no literal for NaN or infinity.
        if (!std::isfinite(d)) return Error::Plain("sql: cannot send a non-finite float");
        return fmt::format("{}", d);
      }
      case ValueKind::kBool:
        return std::string(std::get<bool>(v) ? "1" : "0");
      case ValueKind::kText:
        // The literal has to follow the session's current mode. Where backslash is an escape, a
        // text ending in one would swallow the closing quote unless it is doubled.
        return TextLiteral(Family::kMySQL, std::get<std::string>(v),
                           (m_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0);
      case ValueKind::kBytes: {
        // Hexadecimal reads the same under every sql_mode and character set.
        const auto& b = std::get<Bytes>(v);
        if (b.empty()) return std::string("_binary''");
        std::string out = "X'";
        static constexpr char kHex[] = "0123456789ABCDEF";
        // The high half of each byte comes first: 0x4F gives '4' and 'F', so the bytes 4F 0A
        // become X'4F0A'.
        for (std::uint8_t c : b) {
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
        return out + "'";
      }
      case ValueKind::kTime: {
        const Time t = std::get<Time>(v);
        // The text carries no zone, so it has to be written in the one the session assumes, which
        // is also the one Cell uses to read it back.
        return "'" + (options_.time_zone == Zone::kLocal ? FormatLocalTime(t, true) : FormatDateTime(t)) +
               "'";
      }
    }
    return Error::Plain("sql: unsupported argument");
  }

  // Reads the result without storing it in the client: each row is fetched from the connection as
  // the reader asks for the next, so only one row is held at a time.
  Status Stream(const std::string& text, const Deadline& deadline, RowReader& reader) {
    if (mysql_real_query(m_, text.data(), text.size()) != 0) return Fail(deadline);
    MYSQL_RES* res = mysql_use_result(m_);
    if (res == nullptr) {
      // A null result is ambiguous: with a field count above 0 there should have been rows and
      // reading them failed, otherwise the statement simply returns none.
      if (mysql_field_count(m_) != 0) return Fail(deadline);
      DrainResults();
      return reader.Head(ResultHead{});  // a statement without a result set
    }
    ResultHead head;
    const unsigned n = mysql_num_fields(res);
    // The array belongs to res and is used for every row, so res is freed only after the loop.
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) {
      head.columns.emplace_back(fields[i].name, fields[i].name_length);
      ColumnType ct{head.columns.back(), TypeName(fields[i]), std::nullopt};
      if (HasLength(fields[i])) ct.length = static_cast<std::int64_t>(fields[i].length);
      head.column_types.push_back(std::move(ct));
    }
    Status stopped = reader.Head(head);
    while (stopped.ok()) {
      MYSQL_ROW row = mysql_fetch_row(res);
      if (row == nullptr) break;
      // Lengths are needed because binary cells may contain zero bytes. They describe the current
      // row and must be fetched again for the next.
      const unsigned long* lens = mysql_fetch_lengths(res);
      std::vector<Value> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i)
        cells.push_back(Cell(fields[i], row[i], lens[i], target_->parse_time, options_.time_zone));
      stopped = reader.Row(cells);
    }
    // The kill precedes the free because freeing an unbuffered result reads it to its end, which
    // for a large result would mean pulling in all the remaining rows.
    if (!stopped.ok()) {
      // The server stops producing rows; what is already on its way is read and dropped when the
      // result is freed. The connection is not reused: a late KILL QUERY must not meet its next
      // statement.
      KillQuery(*target_, WatchOptions(), mysql_thread_id(m_));
      broken_ = true;
      mysql_free_result(res);
      return stopped;
    }
    // A null row means either the end or an error, such as an interruption by the watch, and only
    // the error number separates them.
    if (mysql_errno(m_) != 0) {
      Error e = Fail(deadline);
      mysql_free_result(res);
      return e;
    }
    mysql_free_result(res);
    DrainResults();
    return Ok();
  }

  // Options for the KILL QUERY connection of a watch, without the timer it runs on (a closure
  // released on the timer thread would otherwise destroy the timer from its own thread).
  Options WatchOptions() const {
    Options options = options_;
    options.timer.reset();
    return options;
  }

  // Interrupts the statement on the server when the call's deadline passes first; the watch is one
  // task on the shared timer, not a thread.
  std::uint64_t Watch(const Deadline& deadline) {
    // The id is read here, on the calling thread, since the handle is busy with the statement
    // while the timer thread runs the closure. The closure holds copies and a shared target, so it
    // does not depend on this object.
    const unsigned long thread_id = mysql_thread_id(m_);
    return timer_->Every(std::chrono::milliseconds(20),
                         [deadline, target = target_, options = WatchOptions(), thread_id] {
                           if (!deadline.Done()) return true;
                           KillQuery(*target, options, thread_id);
                           return false;
                         });
  }

  // The statement text with the arguments written as literals.
  Result<std::string> Statement(std::string_view sql, const std::vector<Value>& args,
                                const Deadline& deadline) {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    std::string text;
    if (args.empty()) {
      text = std::string(sql);
    } else {
      DS_ASSIGN_OR_RETURN(
          text, RewriteQuestionMarks(
                    sql,
                    [&](int i) -> Result<std::string> {
                      // Positions start at 0: with two arguments the third mark arrives as i = 2
                      // and is refused before anything is sent.
                      if (i >= static_cast<int>(args.size())) {
                        return Error::Plain(fmt::format("sql: expected more than {} arguments", args.size()));
                      }
                      return Literal(args[i]);
                    },
                    (m_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0));
    }
    return text;
  }

  Status Run(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline) {
    DS_ASSIGN_OR_RETURN(std::string text, Statement(sql, args, deadline));
    // Unlike in QueryEach, the watch covers only the execution and ends before Exec collects the
    // result.
    const std::uint64_t watch = Watch(deadline);
    const int rc = mysql_real_query(m_, text.data(), text.size());
    timer_->Cancel(watch);
    if (rc != 0) return Fail(deadline);
    return Ok();
  }

  MYSQL* m_;
  std::shared_ptr<const MysqlConnect> target_;
  const Options options_;
  std::shared_ptr<Timer> timer_;
  // Set once and never cleared: a connection given up stays so.
  bool broken_ = false;
};

}  // namespace

// Returns 0 for no deadline, so an expired one must not give 0 as well and yields 1. Rounding goes
// up: 0.2 s becomes 1 and 12.3 s becomes 13.
unsigned SecondsLeft(const Deadline& deadline) {
  const auto left = deadline.Left();
  if (!left) return 0;
  const auto s = std::chrono::ceil<std::chrono::seconds>(*left).count();
  return s < 1 ? 1u : static_cast<unsigned>(s);
}

// The smaller of the two limits, where 0 means unlimited: (13, 30) gives 13, (0, 30) gives 30, and
// 0 comes back only if neither is set.
unsigned BoundSeconds(const Deadline& deadline, std::chrono::seconds io_timeout) {
  unsigned t = SecondsLeft(deadline);
  const auto io = static_cast<unsigned>(io_timeout.count());
  if (io && (t == 0 || io < t)) t = io;
  return t;
}

// Opens nothing itself. The settings move into one constant object shared by the connector, its
// connections and their watches.
Connector MysqlConnector(MysqlConnect target, const Options& options, std::shared_ptr<Timer> timer) {
  auto shared = std::make_shared<const MysqlConnect>(std::move(target));
  return Connector([shared, options, timer](const Deadline& deadline) -> Result<std::unique_ptr<Conn>> {
    DS_ASSIGN_OR_RETURN(MYSQL * m, Connect(*shared, options, deadline, false));
    // Until a MysqlConn exists nothing else closes the raw handle, so setup errors that end the
    // attempt leave through this function.
    auto fail = [m]() -> Error {
      Error e = MysqlError(m);
      mysql_close(m);
      return e;
    };
    // Backslashes in literals are escapes on every session this service opens, which is the form
    // the SQL generator writes (see quote.h).
    if (mysql_query(m,
                    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
                    "',NO_BACKSLASH_ESCAPES,', ','))") != 0) {
      // The added commas let the mode match as a whole word at either end of the list:
      // 'A,NO_BACKSLASH_ESCAPES' becomes ',A,NO_BACKSLASH_ESCAPES,', then ',A,', and TRIM leaves
      // 'A'.
      return fail();
    }
    // Dates and times travel in UTC, the zone in which DATETIME texts are read back; the metadata
    // database keeps the server's zone, as its stored local times were always written.
    if (options.time_zone == Zone::kUtc && mysql_query(m, "SET time_zone = '+00:00'") != 0) return fail();
    if (options.statement_timeout.count() > 0) {
      // MariaDB only; MySQL has no such variable, and the deadline's interruption still applies.
      const std::string q =
          fmt::format("SET SESSION max_statement_time = {}", options.statement_timeout.count());
      (void)mysql_query(m, q.c_str());
    }
    // From here the connection object owns the handle, and fail must no longer be used.
    return std::unique_ptr<Conn>(std::make_unique<MysqlConn>(m, shared, options, timer));
  });
}

}  // namespace ds::sqldb::detail
