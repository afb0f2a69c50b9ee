// SQL Server through unixODBC and the FreeTDS driver. The DSN "server=..;port=..;user id=..;
// password=..;database=.." becomes an ODBC connection string; "@pN" placeholders become "?" with the
// arguments bound in their order of appearance.
#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "sqldb/detail/drivers.h"
#include "sqldb/detail/text.h"

namespace ds::sqldb::detail {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
// Text made up of whitespace alone becomes empty, which the DSN parser relies on to skip blank
// parts.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}
// An ODBC attribute value in braces, "}" doubled, so no value can add attributes of its own.
std::string Braced(const std::string& v) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    // For example, a}b becomes {a}}b}, which the ODBC parser reads back as a}b.
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Picks the driver in three steps: a non-empty DS_FREETDS_DRIVER wins, then the first library file
// that exists, and last the name "FreeTDS", which unixODBC looks up among its registered drivers.
std::string FreeTdsDriver() {
  if (const char* env = std::getenv("DS_FREETDS_DRIVER"); env && *env) return env;
  for (const char* p :
       {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "FreeTDS";
}

std::string OdbcConnectionString(const MssqlTarget& t) {
  std::string out = "DRIVER=" + Braced(FreeTdsDriver()) + ";SERVER=" + Braced(t.host) +
                    ";PORT=" + std::to_string(t.port) + ";UID=" + Braced(t.user) +
                    ";PWD=" + Braced(t.password) + ";";
  // Without a DATABASE attribute the login lands in its default database, so an empty name is left
  // out rather than sent as empty braces.
  if (!t.db_name.empty()) out += "DATABASE=" + Braced(t.db_name) + ";";
  return out + "TDS_Version=7.4;ClientCharset=UTF-8;";
}

// Splits the DSN at semicolons and each part at its first equals sign, so a value may contain "="
// but not ";". Keys are lower-cased and trimmed, a repeated key keeps its last value, and unknown
// keys are ignored. "Server=db1; Port=1500" yields server db1 and port 1500.
Result<std::string> OdbcConnectionString(std::string_view dsn) {
  std::map<std::string, std::string> kv;
  while (!dsn.empty()) {
    const size_t semi = dsn.find(';');
    const std::string_view part = dsn.substr(0, semi);
    dsn = semi == std::string_view::npos ? std::string_view() : dsn.substr(semi + 1);
    // Lets a trailing or doubled semicolon pass without an error.
    if (Trim(part).empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Error::Plain("mssql: invalid DSN: a part without \"=\"");
    kv[Lower(Trim(part.substr(0, eq)))] = Trim(part.substr(eq + 1));
  }
  // The map's operator[] yields an empty string for an absent key, so a missing setting and an
  // empty one are treated alike.
  std::string server = kv["server"];
  if (server.empty()) return Error::Plain("mssql: the DSN names no server");
  std::string port = kv["port"];
  if (port.empty()) port = "1433";
  // The port goes into the connection string without braces, so anything but digits has to be
  // refused here.
  if (port.find_first_not_of("0123456789") != std::string::npos)
    return Error::Plain(fmt::format("mssql: invalid port {}", port));
  std::string out = "DRIVER=" + Braced(FreeTdsDriver()) + ";SERVER=" + Braced(server) + ";PORT=" + port +
                    ";UID=" + Braced(kv["user id"]) + ";PWD=" + Braced(kv["password"]) + ";";
  if (!kv["database"].empty()) out += "DATABASE=" + Braced(kv["database"]) + ";";
  return out + "TDS_Version=7.4;ClientCharset=UTF-8;";
}

// Formats the first diagnostic record of a handle, with the message cut to fit its buffer. ODBC
// drops these records when the handle is freed or used for another call, so callers must fetch the
// text before any cleanup.
std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {0}, msg[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof(msg), &len))) {
    return fmt::format("mssql: {} (SQLSTATE {}, {})", reinterpret_cast<char*>(msg),
                       reinterpret_cast<char*>(state), native);
  }
  return "mssql: unknown ODBC error";
}

// One client connection that owns its ODBC environment and connection handle. Query work goes
// through Run, which prepares and executes a statement, and then QueryEach or Exec reads the
// outcome and frees the statement handle.
class MssqlConn final : public Conn {
 public:
  MssqlConn(SQLHENV env, SQLHDBC dbc, Options options) : env_(env), dbc_(dbc), options_(options) {}
  ~MssqlConn() override {
    // ODBC wants this order: a connection must be disconnected before its handle is freed, and the
    // environment can go only after its connection.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  Status Ping(const Deadline& deadline) override {
    auto r = Query("SELECT 1", {}, deadline);
    if (!r.ok()) return r.error();
    return Ok();
  }

  // Fetch by fetch; a reader that stops the reading cancels the statement on the server.
  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                   RowReader& reader) override {
    SQLHSTMT st = nullptr;
    // On an error Run has already released the statement, so there is nothing to free on this
    // early return.
    DS_RETURN_IF_ERROR(Run(sql, args, &st, deadline));
    ResultHead out;
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(st, &ncols);
    // ODBC numbers columns from 1, while this vector starts at 0, hence the i - 1 in the lookups.
    // The types are kept because Cell picks its conversion by them for every row.
    std::vector<SQLSMALLINT> types(ncols);
    for (SQLSMALLINT i = 1; i <= ncols; ++i) {
      SQLCHAR name[256] = {0}, tname[128] = {0};
      SQLSMALLINT nlen = 0, dtype = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(st, i, name, sizeof(name), &nlen, &dtype, &size, &digits, &nullable);
      types[i - 1] = dtype;
      out.columns.emplace_back(reinterpret_cast<char*>(name));
      SQLSMALLINT tlen = 0;
      // A failed type lookup does not end the query: the error is recorded in the head and the
      // column names remain usable.
      if (!SQL_SUCCEEDED(SQLColAttribute(st, i, SQL_DESC_TYPE_NAME, tname, sizeof(tname), &tlen, nullptr))) {
        out.column_types_status = Error::Plain(Diag(SQL_HANDLE_STMT, st));
      }
      ColumnType ct{out.columns.back(), Upper(reinterpret_cast<char*>(tname)), std::nullopt};
      // Only these types report a length; for numbers and dates the size is a precision or display
      // width and stays unset.
      if (dtype == SQL_VARCHAR || dtype == SQL_WVARCHAR || dtype == SQL_CHAR || dtype == SQL_WCHAR ||
          dtype == SQL_VARBINARY || dtype == SQL_BINARY) {
        ct.length = static_cast<std::int64_t>(size);
      }
      out.column_types.push_back(std::move(ct));
    }
    // The type list is all or nothing, so a reader never gets entries with blank type names beside
    // an error status.
    if (!out.column_types_status.ok()) out.column_types.clear();
    // Common exit for stopping early: cancels the rest of the result, frees the handle and passes
    // the cause through unchanged.
    auto stop = [st](Status why) {
      SQLCancel(st);
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return why;
    };
    if (Status h = reader.Head(out); !h.ok()) return stop(std::move(h));
    SQLRETURN rc;
    while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      // A new vector for each row, because the reader may have moved the previous cells away.
      std::vector<Value> cells;
      for (SQLSMALLINT i = 1; i <= ncols; ++i) {
        auto cell = Cell(st, i, types[i - 1]);
        if (!cell.ok()) return stop(cell.error());
        cells.push_back(std::move(cell).value());
      }
      if (Status row = reader.Row(cells); !row.ok()) return stop(std::move(row));
    }
    // SQL_NO_DATA is the normal end of a result; any other code that leaves the loop is a fetch
    // error. Its text has to be read before the handle is freed below.
    Status end = rc == SQL_NO_DATA ? Ok() : Status(Error::Plain(Diag(SQL_HANDLE_STMT, st)));
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return end;
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                          const Deadline& deadline) override {
    SQLHSTMT st = nullptr;
    // As in QueryEach, a failed Run leaves no statement behind.
    DS_RETURN_IF_ERROR(Run(sql, args, &st, deadline));
    SQLLEN n = 0;
    // By this point the statement has run, so trouble with either count is stored in its own field
    // and Exec still succeeds. Only a caller that looks at the field sees the error.
    ExecResult r;
    if (SQL_SUCCEEDED(SQLRowCount(st, &n)))
      r.rows_affected = static_cast<std::int64_t>(n);
    else
      r.rows_affected = Error::Plain(Diag(SQL_HANDLE_STMT, st));
    r.last_insert_id = Error::Plain(
        "LastInsertId is not supported. Please use the OUTPUT clause or add `select ID = convert(bigint, "
        "SCOPE_IDENTITY())` to the end of your query.");
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return r;
  }

  bool Broken() const override { return broken_; }

 private:
  // Converts one cell of the current row by its SQL type. Fixed-size types are fetched straight
  // into a variable, binary types become Bytes, and everything else is read as text. DECIMAL and
  // NUMERIC take the text path too, so their digits never pass through a double.
  Result<Value> Cell(SQLHSTMT st, SQLSMALLINT col, SQLSMALLINT type) {
    SQLLEN ind = 0;
    switch (type) {
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT: {
        SQLBIGINT v = 0;
        // A failed fetch breaks out of the switch and reaches the diagnostic return at the end of
        // the method.
        if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_SBIGINT, &v, 0, &ind))) break;
        // The indicator must be checked before the value: for NULL the driver leaves v alone, and
        // it would look like a real 0.
        if (ind == SQL_NULL_DATA) return Value{};
        return Value(static_cast<std::int64_t>(v));
      }
      case SQL_BIT: {
        unsigned char v = 0;
        if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_BIT, &v, 0, &ind))) break;
        if (ind == SQL_NULL_DATA) return Value{};
        return Value(v != 0);
      }
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: {
        double v = 0;
        if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_DOUBLE, &v, 0, &ind))) break;
        if (ind == SQL_NULL_DATA) return Value{};
        return Value(v);
      }
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY: {
        auto raw = ReadAll(st, col, SQL_C_BINARY);
        if (!raw.ok()) return raw.error();
        if (!*raw) return Value{};
        return Value(Bytes(raw->value().begin(), raw->value().end()));
      }
      default:
        break;
    }
    // Two cases arrive here: types without a case above, and fixed-size types whose fetch failed.
    // The condition sends the first to the text read and lets the second fall through to the
    // error.
    if (type != SQL_TINYINT && type != SQL_SMALLINT && type != SQL_INTEGER && type != SQL_BIGINT &&
        type != SQL_BIT && type != SQL_REAL && type != SQL_FLOAT && type != SQL_DOUBLE) {
      auto raw = ReadAll(st, col, SQL_C_CHAR);
      if (!raw.ok()) return raw.error();
      if (!*raw) return Value{};
      const std::string& text = raw->value();
      if (type == SQL_TYPE_DATE || type == SQL_TYPE_TIMESTAMP || type == -155 /* datetimeoffset */) {
        // Text that does not parse as a date-time is not an error; the cell is then returned as
        // plain text.
        if (auto t = ParseDateTime(text)) return Value(*t);
      }
      return Value(text);
    }
    return Error::Plain(Diag(SQL_HANDLE_STMT, st));
  }

  // Reads a character or binary cell in pieces; nullopt for NULL.
  Result<std::optional<std::string>> ReadAll(SQLHSTMT st, SQLSMALLINT col, SQLSMALLINT ctype) {
    // Repeated SQLGetData calls on one column continue where the last one stopped. An empty cell
    // gives an empty string, which stays distinct from the nullopt of NULL.
    std::string out;
    char buf[4096];
    for (;;) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(st, col, ctype, buf, sizeof(buf), &ind);
      // Reached when an earlier call has already delivered the last piece.
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Error::Plain(Diag(SQL_HANDLE_STMT, st));
      if (ind == SQL_NULL_DATA) return std::optional<std::string>();
      // Character pieces end in a NUL that takes one byte of the buffer, leaving 4095 for data;
      // binary pieces use all 4096.
      const size_t room = ctype == SQL_C_CHAR ? sizeof(buf) - 1 : sizeof(buf);
      // The indicator holds the length remaining before this call, not the bytes written, and may
      // be SQL_NO_TOTAL when unknown. A text of 10000 bytes reports 10000, 5905 and 1810 in turn,
      // and 4095, 4095 and 1810 bytes are appended.
      const size_t got =
          (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
      out.append(buf, got);
      // Plain success means the rest fitted; a truncated piece returns SQL_SUCCESS_WITH_INFO and
      // the loop goes on.
      if (rc == SQL_SUCCESS) break;
    }
    return std::optional<std::string>(std::move(out));
  }

  // Rewrites the placeholders, binds the arguments and executes the statement. On success the
  // caller owns the handle in *out and must free it; on failure *out is not set and any handle
  // made here has been freed.
  Status Run(std::string_view sql, const std::vector<Value>& args, SQLHSTMT* out, const Deadline& deadline) {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    // Records which argument each "?" stands for. The callback's index starts at 0, so "a = @p2
    // AND b = @p1" becomes "a = ? AND b = ?" with order {1, 0}. Arguments that no placeholder
    // names are simply not bound.
    std::vector<int> order;
    DS_ASSIGN_OR_RETURN(std::string text, RewriteAtParams(sql, [&](int i) -> Result<std::string> {
                          if (i >= static_cast<int>(args.size()))
                            return Error::Plain(fmt::format("mssql: no argument for @p{}", i + 1));
                          order.push_back(i);
                          return std::string("?");
                        }));
    SQLHSTMT st = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      // Without a statement handle the connection is of no further use; the flag is never reset
      // and is reported through Broken.
      broken_ = true;
      return Error::Plain(Diag(SQL_HANDLE_DBC, dbc_));
    }
    // The statement's own limit: the deadline's time left, bounded by the statement timeout.
    unsigned limit = SecondsLeft(deadline);
    // Zero means no limit on either side, so the smaller non-zero value wins. With 10 seconds left
    // and a statement timeout of 30 the limit is 10; without a deadline it is 30; with neither the
    // attribute is left unset.
    if (const auto stmt = static_cast<unsigned>(options_.statement_timeout.count());
        stmt && (!limit || stmt < limit))
      limit = stmt;
    if (limit)
      SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limit)),
                     0);
    // Bound buffers must live until the statement has run.
    std::vector<std::string> texts(order.size());
    // These vectors get their full size before the loop, since ODBC keeps the addresses of their
    // elements and growing a vector later would move them.
    std::vector<SQLBIGINT> ints(order.size());
    std::vector<double> floats(order.size());
    std::vector<SQLLEN> inds(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      const Value& v = args[order[k]];
      // ODBC parameter numbers start at 1.
      const auto p = static_cast<SQLUSMALLINT>(k + 1);
      SQLRETURN rc = SQL_SUCCESS;
      switch (KindOf(v)) {
        case ValueKind::kNull:
          // The indicator alone marks the parameter as NULL, which is why the data pointer may be
          // null.
          inds[k] = SQL_NULL_DATA;
          rc = SQLBindParameter(st, p, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &inds[k]);
          break;
        case ValueKind::kInt:
        case ValueKind::kBool:
          // Booleans travel as the integers 1 and 0 and share the BIGINT binding.
          ints[k] = KindOf(v) == ValueKind::kInt ? std::get<std::int64_t>(v) : (std::get<bool>(v) ? 1 : 0);
          rc =
              SQLBindParameter(st, p, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[k], 0, nullptr);
          break;
        case ValueKind::kFloat:
          floats[k] = std::get<double>(v);
          rc = SQLBindParameter(st, p, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &floats[k], 0,
                                nullptr);
          break;
        case ValueKind::kText:
        case ValueKind::kTime:
        case ValueKind::kBytes: {
          // Text and times are sent as VARCHAR, with a time formatted first. Bytes switch both
          // types to binary so that no character conversion touches them.
          SQLSMALLINT ctype = SQL_C_CHAR, stype = SQL_VARCHAR;
          if (KindOf(v) == ValueKind::kText)
            texts[k] = std::get<std::string>(v);
          else if (KindOf(v) == ValueKind::kTime)
            texts[k] = FormatDateTime(std::get<Time>(v));
          else {
            const auto& b = std::get<Bytes>(v);
            texts[k].assign(b.begin(), b.end());
            ctype = SQL_C_BINARY;
            stype = SQL_VARBINARY;
          }
          inds[k] = static_cast<SQLLEN>(texts[k].size());
          // The declared size is at least 1 because ODBC can reject a zero size. The indicator
          // still holds the real length, so an empty text arrives as empty and not as NULL.
          rc = SQLBindParameter(st, p, SQL_PARAM_INPUT, ctype, stype, std::max<SQLULEN>(texts[k].size(), 1),
                                0, texts[k].data(), inds[k], &inds[k]);
          break;
        }
      }
      if (!SQL_SUCCEEDED(rc)) {
        // The message is copied out first, because freeing the statement discards its diagnostics.
        Error e = Error::Plain(Diag(SQL_HANDLE_STMT, st));
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return e;
      }
    }
    const SQLRETURN rc =
        SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
    // ODBC 3 returns SQL_NO_DATA when an UPDATE or DELETE matches no row, which counts as success
    // here.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      Error e = Error::Plain(Diag(SQL_HANDLE_STMT, st));
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return e;
    }
    *out = st;
    return Ok();
  }

  // Both handles belong to this object from construction on and are released in the destructor.
  SQLHENV env_;
  SQLHDBC dbc_;
  const Options options_;
  bool broken_ = false;
};

}  // namespace

Result<Connector> MssqlConnector(std::string_view dsn, const Options& options) {
  DS_ASSIGN_OR_RETURN(std::string conn_str, OdbcConnectionString(dsn));
  // The string always starts with "DRIVER=", so it is never empty and the blank target passed
  // along is not used.
  return MssqlConnector(MssqlTarget{}, options, std::move(conn_str));
}

// Builds the connection string once and captures it and the options by value, so the returned
// function does not depend on the caller's objects. Each call opens one new connection with an
// environment of its own.
Connector MssqlConnector(const MssqlTarget& target, const Options& options, std::string conn_str) {
  if (conn_str.empty()) conn_str = OdbcConnectionString(target);
  return Connector([conn_str, options](const Deadline& deadline) -> Result<std::unique_ptr<Conn>> {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
      return Error::Plain("mssql: cannot allocate an ODBC environment");
    // The ODBC version must be declared before a connection handle is allocated, otherwise the
    // driver manager refuses the allocation.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      return Error::Plain("mssql: cannot allocate an ODBC connection");
    }
    // The login timeout has effect only if set before connecting. With 5 seconds left and an I/O
    // bound of 60 it is 5; a result of 0 leaves the driver's default.
    if (const unsigned t = BoundSeconds(deadline, options.io_timeout)) {
      SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(t)),
                        0);
    }
    if (const auto io = static_cast<SQLULEN>(options.io_timeout.count())) {
      // Every later request on the connection waits at most this long for the server.
      SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(io), 0);
    }
    // SQLDriverConnect wants a mutable buffer, while the captured string is const inside the
    // lambda, so each call works on its own copy.
    std::string cs = conn_str;
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS,
                                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      // The diagnostics live on the connection handle, so they are read before it is freed, and
      // the environment follows last.
      Error e = Error::Plain(Diag(SQL_HANDLE_DBC, dbc));
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      return e;
    }
    // From here the MssqlConn owns both handles, and nothing in this function may free them.
    return std::unique_ptr<Conn>(std::make_unique<MssqlConn>(env, dbc, options));
  });
}

}  // namespace ds::sqldb::detail
