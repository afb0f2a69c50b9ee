// MySQL and MariaDB through the MariaDB C connector. Arguments are interpolated client-side with the
// connection's own escaping (the text protocol then reports every column type uniformly).
#include <fmt/format.h>
#include <mysql.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "sqldb/detail/drivers.h"
#include "sqldb/detail/text.h"

namespace ds::sqldb::detail {
namespace {

constexpr unsigned kBinaryCharset = 63;

struct MysqlDsn {
  std::string user, password, host, unix_socket, db, charset;
  unsigned port = 3306;
  bool parse_time = false;
  unsigned timeout_sec = 0;
};

Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn) {
  MysqlDsn d;
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos)
    return Error::Plain("invalid DSN: missing the slash separating the database name");
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    head = head.substr(at + 1);
    const size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
  }
  if (!head.empty()) {
    const size_t open = head.find('(');
    if (open == std::string_view::npos || head.back() != ')')
      return Error::Plain("invalid DSN: network address not terminated (missing closing brace)");
    const std::string_view net = head.substr(0, open), addr = head.substr(open + 1, head.size() - open - 2);
    if (net == "unix") {
      d.unix_socket = std::string(addr);
    } else if (net == "tcp") {
      const size_t colon = addr.rfind(':');
      d.host = std::string(addr.substr(0, colon));
      if (colon != std::string_view::npos) {
        const std::string port(addr.substr(colon + 1));
        char* end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || p <= 0 || p > 65535)
          return Error::Plain(fmt::format("invalid DSN: invalid port {}", port));
        d.port = static_cast<unsigned>(p);
      }
    } else {
      return Error::Plain(fmt::format("invalid DSN: unknown network {}", net));
    }
  }
  if (d.host.empty() && d.unix_socket.empty()) d.host = "127.0.0.1";
  const size_t q = tail.find('?');
  d.db = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      const std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      const size_t eq = kv.find('=');
      const std::string_view k = kv.substr(0, eq), v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      if (k == "charset")
        d.charset = std::string(v.substr(0, v.find(',')));
      else if (k == "parseTime")
        d.parse_time = (v == "true" || v == "1" || v == "True");
      else if (k == "timeout")
        d.timeout_sec = static_cast<unsigned>(std::atoi(std::string(v).c_str()));
    }
  }
  return d;
}

Error MysqlError(MYSQL* m) {
  return Error::Plain(fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

bool IsConnectionLost(unsigned err) {
  return err == 2006 || err == 2013 || err == 2055 || err == 2014;
}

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

Value Cell(const MYSQL_FIELD& f, const char* data, unsigned long len, bool parse_time) {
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
      if (parse_time) {
        if (auto t = ParseDateTime(text)) return *t;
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
      if (f.charsetnr == kBinaryCharset) return Bytes(text.begin(), text.end());
      return std::string(text);
    default:
      return std::string(text);  // DECIMAL, TIME, JSON, ENUM, SET: exact text
  }
}

class MysqlConn final : public Conn {
 public:
  MysqlConn(MYSQL* m, bool parse_time) : m_(m), parse_time_(parse_time) {}
  ~MysqlConn() override { mysql_close(m_); }

  Status Ping(Deadline) override {
    if (mysql_ping(m_) != 0) return Fail();
    return Ok();
  }

  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args) override {
    DS_RETURN_IF_ERROR(Run(sql, args));
    MYSQL_RES* res = mysql_store_result(m_);
    QueryResult out;
    if (res == nullptr) {
      if (mysql_field_count(m_) != 0) return Fail();
      return out;  // a statement without a result set
    }
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) {
      out.columns.emplace_back(fields[i].name, fields[i].name_length);
      ColumnType ct{out.columns.back(), TypeName(fields[i]), std::nullopt};
      if (HasLength(fields[i])) ct.length = static_cast<std::int64_t>(fields[i].length);
      out.column_types.push_back(std::move(ct));
    }
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lens = mysql_fetch_lengths(res);
      std::vector<Value> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) cells.push_back(Cell(fields[i], row[i], lens[i], parse_time_));
      out.rows.push_back(std::move(cells));
    }
    mysql_free_result(res);
    DrainResults();
    return out;
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    DS_RETURN_IF_ERROR(Run(sql, args));
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    ExecResult r;
    r.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
    r.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
    DrainResults();
    return r;
  }

  bool Broken() const override { return broken_; }

 private:
  Error Fail() {
    if (IsConnectionLost(mysql_errno(m_))) broken_ = true;
    return MysqlError(m_);
  }

  void DrainResults() {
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
        if (!std::isfinite(d)) return Error::Plain("sql: cannot send a non-finite float");
        return fmt::format("{}", d);
      }
      case ValueKind::kBool:
        return std::string(std::get<bool>(v) ? "1" : "0");
      case ValueKind::kText:
        return Quote(std::get<std::string>(v), "'");
      case ValueKind::kBytes: {
        const auto& b = std::get<Bytes>(v);
        return Quote(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), "_binary'");
      }
      case ValueKind::kTime:
        return "'" + FormatDateTime(std::get<Time>(v)) + "'";
    }
    return Error::Plain("sql: unsupported argument");
  }

  std::string Quote(std::string_view s, const char* open) {
    std::string out(open);
    const size_t start = out.size();
    out.resize(start + s.size() * 2 + 1);
    const unsigned long n = mysql_real_escape_string(m_, out.data() + start, s.data(), s.size());
    out.resize(start + n);
    return out + "'";
  }

  Status Run(std::string_view sql, const std::vector<Value>& args) {
    std::string text;
    if (args.empty()) {
      text = std::string(sql);
    } else {
      DS_ASSIGN_OR_RETURN(
          text, RewriteQuestionMarks(sql, [&](int i) -> Result<std::string> {
            if (i >= static_cast<int>(args.size())) {
              return Error::Plain(fmt::format("sql: expected more than {} arguments", args.size()));
            }
            return Literal(args[i]);
          }));
    }
    if (mysql_real_query(m_, text.data(), text.size()) != 0) return Fail();
    return Ok();
  }

  MYSQL* m_;
  bool parse_time_;
  bool broken_ = false;
};

}  // namespace

unsigned SecondsLeft(const Deadline& deadline) {
  if (!deadline) return 0;
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now()).count();
  return left < 1 ? 1u : static_cast<unsigned>(left);
}

Result<Connector> MysqlConnector(std::string_view dsn) {
  DS_ASSIGN_OR_RETURN(MysqlDsn d, ParseMysqlDsn(dsn));
  return Connector([d](Deadline deadline) -> Result<std::unique_ptr<Conn>> {
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return Error::Plain("context deadline exceeded");
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return Error::Plain("mysql: out of memory");
    unsigned timeout = SecondsLeft(deadline);
    if (d.timeout_sec && (timeout == 0 || d.timeout_sec < timeout)) timeout = d.timeout_sec;
    if (timeout) {
      mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    }
    if (!d.charset.empty()) mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, d.charset.c_str());
    const unsigned long flags = CLIENT_MULTI_RESULTS;
    if (!mysql_real_connect(m, d.unix_socket.empty() ? d.host.c_str() : nullptr, d.user.c_str(),
                            d.password.c_str(), d.db.empty() ? nullptr : d.db.c_str(), d.port,
                            d.unix_socket.empty() ? nullptr : d.unix_socket.c_str(), flags)) {
      Error e = MysqlError(m);
      mysql_close(m);
      return e;
    }
    // Dates and times travel in UTC, the zone in which DATETIME texts are read back.
    if (mysql_query(m, "SET time_zone = '+00:00'") != 0) {
      Error e = MysqlError(m);
      mysql_close(m);
      return e;
    }
    return std::unique_ptr<Conn>(std::make_unique<MysqlConn>(m, d.parse_time));
  });
}

}  // namespace ds::sqldb::detail
