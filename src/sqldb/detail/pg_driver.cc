// PostgreSQL through libpq: asynchronous connect polled against the deadline, statements with
// "$n" parameters sent as text (bytes in binary form), results read as text and typed by column OID.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "common/thread_annotations.h"
#include "sqldb/detail/drivers.h"
#include "sqldb/detail/text.h"

namespace ds::sqldb::detail {
namespace {

// Drives libpq through its non-blocking calls: Send puts a statement and its parameters on the
// wire, and Next waits in short slices for one result, asking the server to cancel once the
// deadline passes. QueryEach loops over Next to stream rows to a reader, while Run keeps the last
// result for Exec and Ping. Results have to be taken until the null that ends them before another
// statement can be sent, which is why a stopped query goes on reading. Type names come from a
// fixed table or a shared cache filled over a side connection. Failures to send or receive mark
// the connection broken; errors the server reports for a statement do not.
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

// Built once, on first use, which C++ makes thread-safe. The names are spelled as in
// pg_type.typname, arrays with a leading underscore, so they match those LookUpType fetches. A
// type listed here costs no extra connection.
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
// They are looked up over a connection of their own: the one that meets the type is busy streaming
// its rows.
struct TypeCache {
  // The settings are filled in before the cache is shared and only read afterwards, so they need
  // no lock; the map does.
  PgParams params;
  Options options;
  Mutex mu;
  std::map<Oid, std::string> names GUARDED_BY(mu);
};

// Declared ahead because the two depend on each other: ConnectPg creates a PgConn, and a PgConn
// may call ConnectPg to look up a type.
Result<std::unique_ptr<Conn>> ConnectPg(const PgParams& params, const std::shared_ptr<TypeCache>& types,
                                        const Options& options, const Deadline& deadline);

// libpq ends its messages with a newline, which would otherwise land in the middle of a composed
// error text.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The error of a result: libpq's message with the SQLSTATE, or (primary) "ERROR: <message> (SQLSTATE
// <code>)"; the code travels as the native code.
Error ResultError(const PGresult* res, PGconn* c, bool primary) {
  // Without a result, or for an error raised inside libpq, there is no SQLSTATE and the native
  // code stays empty. A duplicate key gives "postgres:23505".
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const std::string code = state && *state ? fmt::format("postgres:{}", state) : std::string();
  std::string msg;
  const char* prim = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary && prim) {
    // The non-localized severity stays in English whatever language the server writes its messages
    // in; if it is absent, "ERROR" stands in.
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    msg = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", prim, state ? state : "");
  } else {
    msg = Trim(res ? PQresultErrorMessage(res) : PQerrorMessage(c));
    if (msg.empty()) msg = Trim(PQerrorMessage(c));
    if (state && *state) msg += fmt::format(" (SQLSTATE {})", state);
  }
  return Error::Database(std::move(msg), code);
}

// Waits until the socket is ready for events, at most until the deadline and the I/O bound; false
// when neither came in time.
bool WaitSocket(PGconn* c, short events, const Deadline& deadline,
                std::chrono::steady_clock::time_point io_until, int slice_ms) {
  // A true return does not prove that the socket is ready: the slice may have ended or a signal
  // may have interrupted poll. Callers therefore loop and ask libpq again.
  pollfd p{PQsocket(c), events, 0};
  auto until = io_until;
  if (deadline.deadline() && *deadline.deadline() < until) until = *deadline.deadline();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  // Taking the smaller value also keeps the cast in range. The year used for "no I/O bound" is
  // 31,536,000,000 ms, more than an int holds, whereas the slice is at most 1000.
  const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, slice_ms)));
  return n != 0 || std::chrono::steady_clock::now() < until;
}

// Expects a non-null value in text format, which libpq ends with a zero, so the number parsers can
// use data directly. The caller handles NULL, since libpq returns an empty string for it.
Value Cell(Oid type, const char* data, int len, Zone zone) {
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
      // libpq allocates the decoded bytes, so they are copied and then released with PQfreemem.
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
      // A date column can thus give both times and strings within one result, and readers must
      // accept either.
      if (auto t = ParseDateTime(text, zone)) return *t;
      return std::string(text);  // "infinity", BC dates
    default:
      return std::string(text);
  }
}

// Owns the libpq connection and allows one statement at a time. Before another can start, the
// current one must be read to its end or the connection marked broken.
class PgConn final : public Conn {
 public:
  PgConn(PGconn* c, std::shared_ptr<TypeCache> types, const Options& options)
      : c_(c), types_(std::move(types)), options_(options) {}
  ~PgConn() override { PQfinish(c_); }

  Status Ping(const Deadline& deadline) override {
    // PQstatus only repeats the last known state, so a real round trip is needed to learn whether
    // the server still answers.
    DS_ASSIGN_OR_RETURN(ResultPtr res, Run("SELECT 1", {}, deadline));
    return Ok();
  }

  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                   RowReader& reader) override {
    // Single-row mode: libpq hands over each row as it arrives, so nothing but the row being read
    // is held, however large the result.
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    // Once this succeeds, the loop below must run until the null result. It leaves earlier only
    // when Next fails, and that has already marked the connection broken.
    DS_RETURN_IF_ERROR(Send(sql, args, true));
    std::optional<Status> stopped;  // the reader's error: the rest of the result is thrown away
    std::optional<Error> err;
    bool headed = false;
    std::vector<Oid> oids;
    Wait wait(deadline, options_.io_timeout);
    for (;;) {
      DS_ASSIGN_OR_RETURN(PGresult * r, Next(wait));
      if (r == nullptr) break;
      // Frees the result at the end of each turn, also on the continue paths.
      ResultPtr owned(r, PQclear);
      // In single-row mode a query with three rows gives three SINGLE_TUPLE results, then a
      // TUPLES_OK without rows, then null. An empty table gives only the last two, so the head has
      // to be taken from either kind.
      const auto st = PQresultStatus(r);
      if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) {
        // Only the first error is kept, and reading goes on. It may arrive after rows have already
        // been passed to the reader.
        if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && !err)
          err = ResultError(r, c_, options_.pg_primary_errors);
        continue;
      }
      if (stopped) continue;
      if (!headed) {
        headed = true;
        ResultHead head;
        const int nf = PQnfields(r);
        for (int i = 0; i < nf; ++i) {
          head.columns.emplace_back(PQfname(r, i));
          oids.push_back(PQftype(r, i));
        }
        // A failed type look-up does not fail the query: its status travels in the head, and the
        // half-filled list is cleared so that it cannot be taken for a full one.
        head.column_types_status = ColumnTypes(r, head.columns, &head.column_types, deadline);
        if (!head.column_types_status.ok()) head.column_types.clear();
        if (Status h = reader.Head(head); !h.ok()) stopped = Stop(std::move(h), wait);
      }
      // Tested again because the reader may just have refused the head. The closing TUPLES_OK
      // holds no row to read.
      if (stopped || st != PGRES_SINGLE_TUPLE) continue;
      std::vector<Value> cells;
      cells.reserve(oids.size());
      for (int i = 0; i < static_cast<int>(oids.size()); ++i) {
        // PQgetvalue returns an empty string for NULL, so only this check keeps NULL and an empty
        // text apart.
        if (PQgetisnull(r, 0, i))
          cells.emplace_back(std::monostate{});
        else
          cells.push_back(Cell(oids[i], PQgetvalue(r, 0, i), PQgetlength(r, 0, i), options_.time_zone));
      }
      if (Status row = reader.Row(cells); !row.ok()) stopped = Stop(std::move(row), wait);
    }
    // The cancellation's own error ("canceling statement due to user request") is not the answer.
    if (stopped) return *stopped;
    // Both conditions are needed: a statement that finished before any cancel was sent keeps its
    // result, even if the deadline has passed since.
    if (wait.cancelled && deadline.Done()) return Error::Plain(deadline.Reason());
    if (err) return *err;
    // Commands without a result set still give the reader one head, an empty one.
    if (!headed) return reader.Head(ResultHead{});
    return Ok();
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                          const Deadline& deadline) override {
    DS_ASSIGN_OR_RETURN(ResultPtr res, Run(sql, args, deadline));
    ExecResult r;
    const char* n = PQcmdTuples(res.get());
    // Commands that count no rows, such as CREATE TABLE, give an empty string here, which becomes
    // 0.
    r.rows_affected = (n && *n) ? static_cast<std::int64_t>(std::strtoll(n, nullptr, 10)) : std::int64_t{0};
    // The call itself succeeds; the error sits inside the field and concerns only a caller that
    // asks for the id.
    r.last_insert_id = Error::Plain("LastInsertId is not supported by this driver");
    return r;
  }

  // Anything but an idle state rules out reuse: an open or failed transaction, or a statement
  // whose results were not read to the end.
  bool Broken() const override {
    return broken_ || PQstatus(c_) != CONNECTION_OK || PQtransactionStatus(c_) != PQTRANS_IDLE;
  }

 private:
  using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

  // For failures of the connection itself, after which its position in the protocol is unknown.
  // Statement errors go through ResultError and leave it usable.
  Error Lost(std::string text) {
    broken_ = true;
    return Error::Plain(Trim(std::move(text)));
  }

  void Cancel() {
    // The request travels over a separate short connection, so the busy one is not disturbed. Its
    // outcome is ignored: a cancelled statement ends with an ordinary error result, which still
    // has to be read.
    if (PGcancel* cn = PQgetCancel(c_)) {
      char buf[256];
      PQcancel(cn, buf, sizeof buf);
      PQfreeCancel(cn);
    }
  }

  // The wait for a statement's results: the deadline (at which the server is asked to cancel it) and
  // the I/O bound, renewed by every result that arrives.
  struct Wait {
    // Keeps a reference to the deadline, which must outlive this object. An I/O bound of 0 becomes
    // one year, not the clock's maximum, which would overflow when added to the current time.
    Wait(const Deadline& d, std::chrono::seconds io_timeout)
        : deadline(d), io(io_timeout.count() > 0 ? io_timeout : std::chrono::hours(24 * 365)) {}
    const Deadline& deadline;
    std::chrono::steady_clock::duration io;
    // Members are initialised in the order of declaration, so io has to stay above this line.
    std::chrono::steady_clock::time_point io_until = std::chrono::steady_clock::now() + io;
    bool cancelled = false;
  };

  // Sends the statement without blocking; `single_row` asks for the rows one by one.
  Status Send(std::string_view sql, const std::vector<Value>& args, bool single_row) {
    // values only points into texts, so texts is sized once and must live until libpq has taken
    // the parameters.
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size()), formats(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      switch (KindOf(v)) {
        case ValueKind::kNull:
          // A null pointer is how libpq is told of NULL. The continue skips the assignment after
          // the switch, which would replace it with a pointer to an empty string.
          values[i] = nullptr;
          continue;
        case ValueKind::kInt:
          texts[i] = std::to_string(std::get<std::int64_t>(v));
          break;
        case ValueKind::kFloat:
          // NaN and infinity are allowed here, unlike in the MySQL driver, because PostgreSQL
          // accepts "nan" and "inf" as float text.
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
          // Format 1 is binary, which makes libpq go by the length, so zero bytes survive. The
          // other kinds keep 0, text.
          formats[i] = 1;
          break;
        }
        case ValueKind::kTime:
          // The explicit offset fixes the instant for a timestamptz parameter whatever the
          // session's time zone is.
          texts[i] = FormatDateTime(std::get<Time>(v)) + "+00";
          break;
      }
      values[i] = texts[i].data();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    const std::string text(sql);
    // No parameter types are given, so the server infers them from the statement. The final 0 asks
    // for text results, the only form Cell reads.
    if (!PQsendQueryParams(c_, text.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                           lengths.data(), formats.data(), 0)) {
      return Lost(PQerrorMessage(c_));
    }
    // Only possible before anything of the answer has been read.
    if (single_row) PQsetSingleRowMode(c_);
    const auto io = options_.io_timeout.count() > 0 ? options_.io_timeout : std::chrono::hours(24 * 365);
    const auto io_until = std::chrono::steady_clock::now() + io;
    for (;;) {
      // PQflush returns 0 once everything is sent and 1 while data is left. Only the I/O bound
      // applies here; the deadline is acted on when Next waits for the answer.
      const int f = PQflush(c_);
      if (f == 0) break;
      if (f < 0) return Lost(PQerrorMessage(c_));
      if (!WaitSocket(c_, POLLOUT, Deadline::Background(), io_until, 1000)) return Lost("write timeout");
    }
    return Ok();
  }

  // The next result of the running statement, null after the last. At the deadline the server is
  // asked to cancel the statement; a server silent past the I/O bound marks the connection broken.
  Result<PGresult*> Next(Wait& w) {
    // The bound limits the silence between results, not the whole statement, so a long result that
    // keeps flowing is not cut off.
    w.io_until = std::chrono::steady_clock::now() + w.io;
    // PQgetResult would block while libpq is busy, so it is called only after this loop. The
    // slices of 50 ms set how late a passed deadline can be noticed.
    while (PQisBusy(c_)) {
      if (std::chrono::steady_clock::now() >= w.io_until) return Lost("read timeout");
      WaitSocket(c_, POLLIN, Deadline::Background(), w.io_until, 50);
      if (!PQconsumeInput(c_)) return Lost(PQerrorMessage(c_));
      if (!w.cancelled && w.deadline.Done()) {
        w.cancelled = true;
        Cancel();
        // The server answers a cancel promptly; one that does not is treated as gone.
        w.io = std::min<std::chrono::steady_clock::duration>(w.io, std::chrono::seconds(10));
        // The minimum keeps a nearer limit: with 3 s of a 30 s bound left, the cancel does not
        // extend the wait to 10 s. The lowered io also holds for later calls with the same Wait.
        w.io_until = std::min(w.io_until, std::chrono::steady_clock::now() + w.io);
      }
    }
    return PQgetResult(c_);
  }

  // Ends the reading of a result early: the statement is cancelled on the server, and what is
  // already on its way is read and dropped (the connection stays usable).
  Status Stop(Status why, Wait& w) {
    // Nothing is read here: the loop in QueryEach goes on calling Next and drops what comes. If
    // the deadline has already caused a cancel, no second one is sent.
    if (!w.cancelled) {
      w.cancelled = true;
      Cancel();
      w.io = std::min<std::chrono::steady_clock::duration>(w.io, std::chrono::seconds(10));
    }
    return why;
  }

  // Runs a statement whose results are read whole (commands, pings, the type look-up).
  Result<ResultPtr> Run(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline) {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    DS_RETURN_IF_ERROR(Send(sql, args, false));
    Wait wait(deadline, options_.io_timeout);
    ResultPtr last(nullptr, PQclear);
    std::optional<Error> err;
    for (;;) {
      DS_ASSIGN_OR_RETURN(PGresult * r, Next(wait));
      if (r == nullptr) break;
      const auto st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY && !err)
        err = ResultError(r, c_, options_.pg_primary_errors);
      // Replaces and frees the previous result, so only the last one is returned. An error result
      // is stored too, but the first error is what the caller gets.
      last.reset(r);
    }
    if (wait.cancelled && deadline.Done()) return Error::Plain(deadline.Reason());
    if (err) return *err;
    // A statement that was sent yields at least one result, so having none means that the
    // connection failed.
    if (!last) return Lost(PQerrorMessage(c_));
    return last;
  }

  Status ColumnTypes(const PGresult* res, const std::vector<std::string>& names, std::vector<ColumnType>* out,
                     const Deadline& deadline) {
    const auto& builtin = BuiltinTypeNames();
    for (int i = 0; i < PQnfields(res); ++i) {
      const Oid oid = PQftype(res, i);
      ColumnType ct{names[i], "", std::nullopt};
      if (auto it = builtin.find(oid); it != builtin.end()) {
        ct.database_type = it->second;
      } else {
        // A failure returns at once with out partly filled; QueryEach then clears it.
        DS_ASSIGN_OR_RETURN(ct.database_type, LookUpType(oid, deadline));
      }
      const int mod = PQfmod(res, i);
      // The modifier of these two types is the declared length plus 4: varchar(20) reports 24 and
      // gives 20. Without a declared length it is -1, and the length stays empty.
      if ((oid == kVarchar || oid == kBpchar) && mod >= 4) ct.length = mod - 4;
      out->push_back(std::move(ct));
    }
    return Ok();
  }

  Result<std::string> LookUpType(Oid oid, const Deadline& deadline) {
    {
      // The lock covers only the map and is released before connecting, so a slow look-up does not
      // hold up other connections. Two of them may look up the same type at once; both then store
      // its name.
      MutexLock lock(types_->mu);
      if (auto it = types_->names.find(oid); it != types_->names.end()) return it->second;
    }
    DS_ASSIGN_OR_RETURN(auto side, ConnectPg(types_->params, types_, types_->options, deadline));
    // The column typname has the type "name", which is in the built-in table, so the side
    // connection needs no look-up of its own.
    DS_ASSIGN_OR_RETURN(QueryResult res,
                        side->Query("SELECT typname FROM pg_catalog.pg_type WHERE oid = $1::oid",
                                    {static_cast<std::int64_t>(oid)}, deadline));
    const std::string* found = nullptr;
    if (res.rows.size() == 1 && res.rows[0].size() == 1) found = std::get_if<std::string>(&res.rows[0][0]);
    if (!found) return Error::Plain(fmt::format("unknown type oid {}", oid));
    // Copied because found points into res.
    std::string name = *found;
    MutexLock lock(types_->mu);
    types_->names[oid] = name;
    return name;
  }

  PGconn* c_;
  std::shared_ptr<TypeCache> types_;
  const Options options_;
  bool broken_ = false;
};

// libpq's default handler prints server notices to stderr.
void IgnoreNotice(void*, const char*) {}

Result<std::unique_ptr<Conn>> ConnectPg(const PgParams& params, const std::shared_ptr<TypeCache>& types,
                                        const Options& options, const Deadline& deadline) {
  if (deadline.Done()) return Error::Plain(deadline.Reason());
  // Two parallel arrays, each ended by a null pointer as libpq requires. They point into params,
  // which must stay unchanged during the call.
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (c == nullptr) return Error::Plain("pq: out of memory");
  // The message is copied into text before the body runs, so it survives PQfinish. A connection
  // that failed to open still has to be finished.
  auto fail = [c](std::string text) -> Error {
    PQfinish(c);
    return Error::Plain(Trim(std::move(text)));
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail(PQerrorMessage(c));
  const auto io = options.io_timeout.count() > 0 ? options.io_timeout : std::chrono::hours(24 * 365);
  const auto io_until = std::chrono::steady_clock::now() + io;
  // libpq requires the first wait to be for writing, as if PQconnectPoll had just asked for it.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(PQerrorMessage(c));
    if (deadline.Done()) return fail(deadline.Reason()[0] ? deadline.Reason() : "context deadline exceeded");
    if (std::chrono::steady_clock::now() >= io_until) return fail("context deadline exceeded");
    // The socket is read anew on each turn, since libpq may switch to another one while
    // connecting.
    pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, 50);
    // Only the slice has ended: the limits are checked again, and PQconnectPoll is not called
    // before the socket is ready.
    if (n == 0) continue;
    if (n < 0 && errno != EINTR) return fail("poll failed");
    st = PQconnectPoll(c);
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  // Without this, sending a large statement could block inside libpq, out of reach of the I/O
  // bound that Send applies.
  PQsetnonblocking(c, 1);
  // The object now owns c, so later errors simply return and its destructor closes the connection;
  // calling fail would close it twice.
  auto conn = std::make_unique<PgConn>(c, types, options);
  std::string tz = "SET TimeZone = 'UTC'";
  if (options.time_zone == Zone::kLocal) {
    // Zone-less texts mean local time, as on the other databases of the same service.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    long off = tm.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    // The sign is taken out first so that both parts are positive. An offset of -12600 s gives
    // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence '-03:30'.
    if (off < 0) off = -off;
    tz = fmt::format("SET TIME ZONE INTERVAL '{}{:02}:{:02}' HOUR TO MINUTE", sign, off / 3600,
                     (off % 3600) / 60);
  }
  if (auto r = conn->Exec(tz, {}, deadline); !r.ok()) return r.error();
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

// Accepts what libpq accepts, both key=value text and the URI form, and returns only the settings
// that were given.
Result<PgParams> ParsePostgresDsn(std::string_view dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (opts == nullptr) {
    std::string text = err ? err : "invalid connection string";
    // libpq allocated the message, so it is copied before being freed.
    PQfreemem(err);
    return Error::Plain(Trim(text));
  }
  PgParams out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // PQconninfoParse lists every keyword it knows and leaves the value null for those the text
    // does not mention.
    if (o->val) out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  for (const auto& [k, v] : out) {
    // Sources are reached over TCP only: a socket path would get the service's own peer login.
    if ((k == "host" || k == "hostaddr") && (v.empty() || v.front() == '/' || v.front() == '@'))
      return Error::Plain("invalid connection string: host must be a network address");
    // These keywords name files on this machine, or entries in them, that libpq would open by
    // itself.
    if (k == "service" || k == "servicefile" || k == "passfile" || k == "sslkey" || k == "sslcert" ||
        k == "sslrootcert" || k == "sslcrl")
      return Error::Plain(fmt::format("invalid connection string: {} is not accepted", k));
  }
  return out;
}

Connector PostgresConnector(PgParams params, const Options& options) {
  // Replaces a value from the DSN or appends a new one, so the limits set below take precedence
  // over the DSN's own.
  auto set = [&params](const std::string& k, const std::string& v) {
    for (auto& [pk, pv] : params) {
      if (pk == k) {
        pv = v;
        return;
      }
    }
    params.emplace_back(k, v);
  };
  // Given no host, libpq may choose a Unix socket, so the loopback address is filled in.
  bool has_host = false;
  for (const auto& [k, v] : params) has_host = has_host || k == "host" || k == "hostaddr";
  if (!has_host) set("host", "127.0.0.1");
  // The first setting takes seconds and the second milliseconds: a bound of 30 gives "30" and
  // "30000".
  if (options.io_timeout.count() > 0) {
    set("connect_timeout", std::to_string(options.io_timeout.count()));
    // The kernel gives up on a peer that stops acknowledging writes after the same bound.
    set("tcp_user_timeout", std::to_string(options.io_timeout.count() * 1000));
  }
  // The server expects milliseconds, so 60 s becomes 60000. This replaces any "options" value from
  // the DSN.
  if (options.statement_timeout.count() > 0)
    set("options", fmt::format("-c statement_timeout={}", options.statement_timeout.count() * 1000));
  auto types = std::make_shared<TypeCache>();
  // Copied only after the settings above are complete, so that side connections get the same host
  // and limits.
  types->params = params;
  types->options = options;
  // This driver watches deadlines inside Next, so side connections have no use for the timer.
  types->options.timer.reset();
  // The closure keeps its own copy of the settings, while the type cache is shared by all
  // connections it opens.
  return Connector([params, types, options](const Deadline& deadline) {
    return ConnectPg(params, types, options, deadline);
  });
}

}  // namespace ds::sqldb::detail
