// PostgreSQL through libpq: asynchronous connect polled against the deadline, statements with
// "$n" parameters sent as text (bytes in binary form), results read as text and typed by column OID.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "sqldb/detail/drivers.h"
#include "sqldb/detail/text.h"

namespace ds::sqldb::detail {
namespace {

enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kJson = 114,
  kXml = 142,
  kFloat4 = 700,
  kFloat8 = 701,
  kMoney = 790,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kInterval = 1186,
  kTimetz = 1266,
  kBit = 1560,
  kVarbit = 1562,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802,
};

const std::map<Oid, const char*>& BuiltinTypeNames() {
  static const std::map<Oid, const char*> names = {
      {kBool, "bool"},
      {kBytea, "bytea"},
      {kChar, "char"},
      {kName, "name"},
      {kInt8, "int8"},
      {kInt2, "int2"},
      {kInt4, "int4"},
      {kText, "text"},
      {kOid, "oid"},
      {kJson, "json"},
      {kXml, "xml"},
      {kFloat4, "float4"},
      {kFloat8, "float8"},
      {kMoney, "money"},
      {kBpchar, "bpchar"},
      {kVarchar, "varchar"},
      {kDate, "date"},
      {kTime, "time"},
      {kTimestamp, "timestamp"},
      {kTimestamptz, "timestamptz"},
      {kInterval, "interval"},
      {kTimetz, "timetz"},
      {kBit, "bit"},
      {kVarbit, "varbit"},
      {kNumeric, "numeric"},
      {kUuid, "uuid"},
      {kJsonb, "jsonb"},
      {869, "inet"},
      {650, "cidr"},
      {829, "macaddr"},
      {600, "point"},
      {628, "line"},
      {601, "lseg"},
      {603, "box"},
      {602, "path"},
      {604, "polygon"},
      {718, "circle"},
      {3614, "tsvector"},
      {3615, "tsquery"},
      {2970, "txid_snapshot"},
      {705, "unknown"},
      {1000, "_bool"},
      {1007, "_int4"},
      {1016, "_int8"},
      {1009, "_text"},
      {1015, "_varchar"},
  };
  return names;
}

// Names of types outside the built-in table (enums, domains, extensions), shared by the connections.
struct TypeCache {
  std::mutex mu;
  std::map<Oid, std::string> names;  // guarded by mu
};

std::string ResultError(const PGresult* res, PGconn* c) {
  std::string msg = res ? PQresultErrorMessage(res) : PQerrorMessage(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state && *state) msg += fmt::format(" (SQLSTATE {})", state);
  return msg;
}

Value Cell(Oid type, const char* data, int len) {
  const std::string_view text(data, static_cast<size_t>(len));
  switch (type) {
    case kBool:
      return text == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return static_cast<std::int64_t>(std::strtoll(data, nullptr, 10));
    case kFloat4:
    case kFloat8: {
      if (text == "NaN") return std::nan("");
      if (text == "Infinity") return HUGE_VAL;
      if (text == "-Infinity") return -HUGE_VAL;
      return std::strtod(data, nullptr);
    }
    case kBytea: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &n);
      if (!raw) return Bytes{};
      Bytes b(raw, raw + n);
      PQfreemem(raw);
      return b;
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      if (auto t = ParseDateTime(text)) return *t;
      return std::string(text);  // "infinity", BC dates
    default:
      return std::string(text);
  }
}

class PgConn final : public Conn {
 public:
  PgConn(PGconn* c, std::shared_ptr<TypeCache> types) : c_(c), types_(std::move(types)) {}
  ~PgConn() override { PQfinish(c_); }

  Status Ping(Deadline) override {
    PGresult* res = PQexec(c_, "SELECT 1");
    Status st = Check(res);
    PQclear(res);
    return st;
  }

  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args) override {
    DS_ASSIGN_OR_RETURN(PGresult * res, Run(sql, args));
    QueryResult out;
    const int nf = PQnfields(res), nr = PQntuples(res);
    std::vector<Oid> oids(nf);
    for (int i = 0; i < nf; ++i) {
      out.columns.emplace_back(PQfname(res, i));
      oids[i] = PQftype(res, i);
    }
    out.column_types_status = ColumnTypes(res, out.columns, &out.column_types);
    if (!out.column_types_status.ok()) out.column_types.clear();
    out.rows.reserve(nr);
    for (int r = 0; r < nr; ++r) {
      std::vector<Value> cells;
      cells.reserve(nf);
      for (int i = 0; i < nf; ++i) {
        if (PQgetisnull(res, r, i))
          cells.emplace_back(std::monostate{});
        else
          cells.push_back(Cell(oids[i], PQgetvalue(res, r, i), PQgetlength(res, r, i)));
      }
      out.rows.push_back(std::move(cells));
    }
    PQclear(res);
    return out;
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    DS_ASSIGN_OR_RETURN(PGresult * res, Run(sql, args));
    ExecResult r;
    const char* n = PQcmdTuples(res);
    r.rows_affected = (n && *n) ? static_cast<std::int64_t>(std::strtoll(n, nullptr, 10)) : std::int64_t{0};
    r.last_insert_id = Error::Plain("LastInsertId is not supported by this driver");
    PQclear(res);
    return r;
  }

  bool Broken() const override { return PQstatus(c_) != CONNECTION_OK; }

 private:
  Status Check(PGresult* res) {
    const auto st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return Ok();
    return Error::Plain(ResultError(res, c_));
  }

  Result<PGresult*> Run(std::string_view sql, const std::vector<Value>& args) {
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size()), formats(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      switch (KindOf(v)) {
        case ValueKind::kNull:
          values[i] = nullptr;
          continue;
        case ValueKind::kInt:
          texts[i] = std::to_string(std::get<std::int64_t>(v));
          break;
        case ValueKind::kFloat:
          texts[i] = fmt::format("{}", std::get<double>(v));
          break;
        case ValueKind::kBool:
          texts[i] = std::get<bool>(v) ? "true" : "false";
          break;
        case ValueKind::kText:
          texts[i] = std::get<std::string>(v);
          break;
        case ValueKind::kBytes: {
          const auto& b = std::get<Bytes>(v);
          texts[i].assign(b.begin(), b.end());
          formats[i] = 1;
          break;
        }
        case ValueKind::kTime:
          texts[i] = FormatDateTime(std::get<Time>(v)) + "+00";
          break;
      }
      values[i] = texts[i].data();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    const std::string text(sql);
    PGresult* res = PQexecParams(c_, text.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                                 lengths.data(), formats.data(), 0);
    Status st = Check(res);
    if (!st.ok()) {
      PQclear(res);
      return st.error();
    }
    return res;
  }

  Status ColumnTypes(const PGresult* res, const std::vector<std::string>& names,
                     std::vector<ColumnType>* out) {
    const auto& builtin = BuiltinTypeNames();
    for (int i = 0; i < PQnfields(res); ++i) {
      const Oid oid = PQftype(res, i);
      ColumnType ct{names[i], "", std::nullopt};
      if (auto it = builtin.find(oid); it != builtin.end()) {
        ct.database_type = it->second;
      } else {
        DS_ASSIGN_OR_RETURN(ct.database_type, LookUpType(oid));
      }
      const int mod = PQfmod(res, i);
      if ((oid == kVarchar || oid == kBpchar) && mod >= 4) ct.length = mod - 4;
      out->push_back(std::move(ct));
    }
    return Ok();
  }

  Result<std::string> LookUpType(Oid oid) {
    {
      std::lock_guard lock(types_->mu);
      if (auto it = types_->names.find(oid); it != types_->names.end()) return it->second;
    }
    const std::string id = std::to_string(oid);
    const char* params[] = {id.c_str()};
    PGresult* res = PQexecParams(c_, "SELECT typname FROM pg_catalog.pg_type WHERE oid = $1::oid", 1, nullptr,
                                 params, nullptr, nullptr, 0);
    Status st = Check(res);
    if (!st.ok()) {
      PQclear(res);
      return st.error();
    }
    if (PQntuples(res) != 1) {
      PQclear(res);
      return Error::Plain(fmt::format("unknown type oid {}", oid));
    }
    std::string name = PQgetvalue(res, 0, 0);
    PQclear(res);
    std::lock_guard lock(types_->mu);
    types_->names[oid] = name;
    return name;
  }

  PGconn* c_;
  std::shared_ptr<TypeCache> types_;
};

Result<std::unique_ptr<Conn>> ConnectPg(const std::string& conninfo, const std::shared_ptr<TypeCache>& types,
                                        Deadline deadline) {
  PGconn* c = PQconnectStart(conninfo.c_str());
  if (c == nullptr) return Error::Plain("pq: out of memory");
  auto fail = [c](std::string text) -> Error {
    PQfinish(c);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error::Plain(std::move(text));
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail(PQerrorMessage(c));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(PQerrorMessage(c));
    pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return fail("context deadline exceeded");
      wait_ms = static_cast<int>(left);
    }
    const int n = ::poll(&p, 1, wait_ms);
    if (n == 0) return fail("context deadline exceeded");
    if (n < 0 && errno != EINTR) return fail("poll failed");
    st = PQconnectPoll(c);
  }
  PGresult* res = PQexec(c, "SET TimeZone = 'UTC'");
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  std::string err = ok ? "" : ResultError(res, c);
  PQclear(res);
  if (!ok) return fail(err);
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(c, types));
}

}  // namespace

Result<Connector> PostgresConnector(std::string_view dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (opts == nullptr) {
    std::string text = err ? err : "invalid connection string";
    PQfreemem(err);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Error::Plain(text);
  }
  PQconninfoFree(opts);
  auto types = std::make_shared<TypeCache>();
  return Connector([conninfo = std::string(dsn), types](Deadline deadline) {
    return ConnectPg(conninfo, types, deadline);
  });
}

}  // namespace ds::sqldb::detail
