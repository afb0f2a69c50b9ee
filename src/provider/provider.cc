/*
 * Runs built or caller-given SQL on one pooled handle and turns the result into converted rows,
 * JSON text and field descriptions. Statements go through Stream, where a BoundedReader describes
 * the columns, checks the read limits and passes each row to a callback. That callback collects
 * converted rows in exec and writes text directly in the two JSON methods. The raw first row is
 * kept beside the output because a column's format is derived from a sample value. Read limits and
 * the refusal of computed fields are consulted at query time, so set them before the query they
 * must govern.
 */
#include "provider/provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "model/db_data_source.h"
#include "sql/new_gqb.h"

namespace ds::provider {
namespace {

constexpr char kNotImplemented[] = "not implemented";

// Sets only the status; the statement, rows and fields stay empty.
QueryOutput NotImplemented() {
  QueryOutput out;
  out.status = Error::Plain(kNotImplemented);
  return out;
}

// Estimates a cell's size for the byte limit: text and bytes count their length, every other kind,
// null included, a flat 8. A row of an integer and "abc" counts 11.
std::size_t CellBytes(const sqldb::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return s->size();
  if (auto* b = std::get_if<sqldb::Bytes>(&v)) return b->size();
  return 8;
}

// Bytes are shown only by their count, so a three-byte value reads "[3 bytes]" and its content
// stays out of the text.
std::string ValueArgText(const sqldb::Value& v) {
  switch (sqldb::KindOf(v)) {
    case sqldb::ValueKind::kNull:
      return "<nil>";
    case sqldb::ValueKind::kInt:
      return std::to_string(std::get<std::int64_t>(v));
    case sqldb::ValueKind::kFloat:
      return fmt::format("{}", std::get<double>(v));
    case sqldb::ValueKind::kBool:
      return std::get<bool>(v) ? "true" : "false";
    case sqldb::ValueKind::kText:
      return std::get<std::string>(v);
    case sqldb::ValueKind::kBytes:
      return fmt::format("[{} bytes]", std::get<sqldb::Bytes>(v).size());
    case sqldb::ValueKind::kTime:
      return FormatRFC3339(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::get<sqldb::Time>(v)));
  }
  return {};
}

// A view may reference any field of the dataset, checked or not.
bool HasComputed(const std::vector<DatasetField>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const DatasetField& f) { return f.Calculated; });
}

}  // namespace

// The values 7, null and true give "[7 <nil> true]"; an empty list gives "[]". Text is neither
// quoted nor escaped, so one argument with a space looks like two.
std::string ArgsText(const std::vector<sqldb::Value>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += ValueArgText(args[i]);
  }
  return out + "]";
}

std::string ArgsText(const std::vector<nlohmann::json>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // Strings are taken as they are because dump() would put them in quotes; "a" and 1 give "[a
    // 1]".
    out += args[i].is_string() ? args[i].get<std::string>() : args[i].dump();
  }
  return out + "]";
}

QueryOutput BlankProvider::LivePreview(const dataset::Paging&) {
  return NotImplemented();
}
QueryOutput BlankProvider::StandardPreview(std::vector<DatasetField>&, const dataset::Paging&) {
  return NotImplemented();
}
QueryOutput BlankProvider::ViewQuery(const sql::QueryParam&, std::vector<DatasetField>&) {
  return NotImplemented();
}

// A null namer is replaced by the blank one here, so Describe can use namer_ without a check.
// Translator and builder may stay empty, and the methods that need them test for that.
RMDBProvider::RMDBProvider(dataset::ProviderTask task, std::unique_ptr<sql::FieldTranslator2> translator,
                           std::optional<sql::GQB> builder, std::shared_ptr<sqldb::DB> conn,
                           std::shared_ptr<const FieldNamer> namer)
    : task_(std::move(task)),
      translator_(std::move(translator)),
      builder_(std::move(builder)),
      conn_(std::move(conn)),
      namer_(namer ? std::move(namer) : BlankNamer()) {}

int RMDBProvider::TranslateField(const std::string& type_name) const {
  return translator_ ? static_cast<int>(translator_->TranslateField(type_name)) : 0;
}

int RMDBProvider::TranslateField2(const nlohmann::json& v) const {
  return v.is_string() ? TranslateField(v.get<std::string>()) : 0;
}

std::string RMDBProvider::GenBITypeFmt(const std::string& type_name,
                                       const std::optional<sql::TimeSample>& sample) const {
  return translator_ ? translator_->GenBITypeFmt(type_name, sample) : std::string();
}

namespace {

// Applies the read limits to a streamed result and passes the rows on.
class BoundedReader final : public sqldb::RowReader {
 public:
  using Describe = std::function<std::vector<SqlCol>(const sqldb::ResultHead&)>;
  // The callback is held by reference and must outlive the reader. Stream meets this by keeping
  // the reader as a local while its own parameter is alive.
  BoundedReader(ReadLimits limits, Describe describe, const RMDBProvider::RowFn& on_row)
      : limits_(limits), describe_(std::move(describe)), on_row_(on_row) {}

  Status Head(const sqldb::ResultHead& head) override {
    // Codes and names are filled in the order of the columns, so one index addresses the same
    // column in all three.
    head_.columns = describe_(head);
    for (const auto& c : head_.columns) {
      head_.codes.push_back(c.code);
      head_.names.push_back(c.name);
    }
    return Ok();
  }

  Status Row(std::vector<sqldb::Value>& cells) override {
    ++rows_;
    // The row is counted before the test, so with a limit of 1000 the 1000th row passes and the
    // 1001st fails the query.
    if (limits_.max_rows > 0 && rows_ > limits_.max_rows)
      return Error::Plain(fmt::format("查询结果超过{}行的上限", limits_.max_rows));
    for (const auto& cell : cells) bytes_ += CellBytes(cell);
    if (limits_.max_bytes > 0 && bytes_ > limits_.max_bytes)
      return Error::Plain(fmt::format("查询结果超过{}字节的上限", limits_.max_bytes));
    // Pacing gets the running byte total, not the size of this row. It follows the limit checks,
    // so a row past a bound fails without being paced. The turn belongs to the reader and goes
    // with it when Stream returns.
    if (limits_.lane) limits_.lane->Pace(turn_, bytes_);
    // Copied before the callback runs, since the callback receives the cells by mutable reference
    // and may change them.
    if (rows_ == 1) first_row_ = cells;
    // An error from the callback returns from here with ended_ still false, which is how Stream
    // tells it from a quiet stop.
    DS_ASSIGN_OR_RETURN(bool more, on_row_(head_, cells));
    if (!more) {
      ended_ = true;
      // An error is the way to stop the reading from here. Stream checks ended() and drops it, so
      // this text does not reach the caller.
      return Error::Plain("reading ended by its reader");
    }
    return Ok();
  }

  // True when the reader itself ended the reading (not an error of the query).
  bool ended() const { return ended_; }
  std::vector<SqlCol>& columns() { return head_.columns; }
  std::vector<sqldb::Value>& first_row() { return first_row_; }

 private:
  const ReadLimits limits_;
  const Describe describe_;
  const RMDBProvider::RowFn& on_row_;
  RMDBProvider::StreamHead head_;
  std::vector<sqldb::Value> first_row_;
  std::size_t rows_ = 0, bytes_ = 0;
  bool ended_ = false;
  HeavyLane::Turn turn_;  // held while a heavy reading reads on
};

}  // namespace

Result<RMDBProvider::Streamed> RMDBProvider::Stream(const std::string& sql,
                                                    const std::vector<sqldb::Value>& args,
                                                    const RowFn& on_row) {
  BoundedReader reader(
      limits_, [this](const sqldb::ResultHead& head) { return Columns(head); }, on_row);
  // Background context: the statement is not tied to the caller's request.
  Status st = conn_->QueryEach(sql, args, sqldb::Deadline::Background(), reader);
  // A failure counts only if the reader did not stop by itself. Limit errors, callback errors and
  // database errors all leave ended() false and are returned.
  if (!st.ok() && !reader.ended()) return st.error();
  Streamed out;
  out.columns = std::move(reader.columns());
  out.first_row = std::move(reader.first_row());
  return out;
}

std::vector<SqlCol> RMDBProvider::Columns(const sqldb::ResultHead& r) const {
  std::vector<SqlCol> cols;
  cols.reserve(r.columns.size());
  // Types are used only when they were reported for every column; otherwise all columns keep code
  // -1, an empty type name and length 0, rather than risk pairing a type with the wrong column.
  const bool typed = r.column_types_status.ok() && r.column_types.size() == r.columns.size();
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    SqlCol c;
    c.name = r.columns[i];
    if (typed) {
      c.database_type = r.column_types[i].database_type;
      c.length = r.column_types[i].length.value_or(0);
      c.code = TranslateField(c.database_type);
    }
    cols.push_back(std::move(c));
  }
  return cols;
}

Result<ExecOutput> RMDBProvider::exec(const std::string& sql, bool skip_rows,
                                      const std::vector<sqldb::Value>& args) {
  ExecOutput out;
  DS_ASSIGN_OR_RETURN(
      Streamed s,
      Stream(sql, args, [&](const StreamHead& head, std::vector<sqldb::Value>& cells) -> Result<bool> {
        // Stopping at the first row is enough when only the columns are wanted, because they were
        // described before any row arrived.
        if (skip_rows) return false;
        Row converted;
        converted.reserve(cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
          auto v = ConvertCell(i < head.codes.size() ? head.codes[i] : -1, cells[i]);
          if (!v.ok()) {
            log::Warn("解析预览数据报错: {}", v.error().Text());
            // The half-converted row is dropped and the rows already collected become the answer,
            // so the caller sees success with fewer rows.
            return false;
          }
          converted.push_back(std::move(v).value());
        }
        out.rows.push_back(std::move(converted));
        return true;
      }));
  out.columns = std::move(s.columns);
  // With skip_rows the first row may still have been read, but it is not handed on.
  if (!skip_rows) out.first_row = std::move(s.first_row);
  return out;
}

void RMDBProvider::Describe(const std::vector<SqlCol>& cols, const std::vector<sqldb::Value>& first_row,
                            std::vector<DatasetField>& out) const {
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const SqlCol& c = cols[i];
    DatasetField f;
    f.Checked = true;
    f.OriginalName = c.name;
    f.OriginalType = c.database_type;
    // Both BI types start out equal, taken from the same code. A column without reported types
    // carries -1 into them.
    f.OriginalBIType = static_cast<model::BIType>(c.code);
    f.BiType = static_cast<model::BIType>(c.code);
    f.Size = c.length;
    f.Name = namer_->FiledName(c.name);
    f.ColIndex = static_cast<int64_t>(i);
    f.UserColIdx = static_cast<int64_t>(i);
    // Codes 2 to 5 make a measure; 0 and the -1 of an untyped column do not.
    f.IsMeasure = c.code >= 2 && c.code <= 5;
    std::optional<sql::TimeSample> sample;
    // An empty result has no first row, so the format is then derived from the type name alone.
    if (i < first_row.size()) sample = SampleOf(first_row[i]);
    f.BiTypeFmt = GenBITypeFmt(c.database_type, sample);
    out.push_back(std::move(f));
  }
}

Result<LiveOutput> RMDBProvider::LiveProssing(const std::string& sql, const std::vector<sqldb::Value>& args) {
  DS_ASSIGN_OR_RETURN(ExecOutput e, exec(sql, false, args));
  LiveOutput out;
  out.rows = std::move(e.rows);
  Describe(e.columns, e.first_row, out.fields);
  return out;
}

Result<std::vector<DatasetField>> RMDBProvider::LiveProssingJSON(const std::string& sql,
                                                                 const std::vector<sqldb::Value>& args,
                                                                 std::string& out) {
  // Remembers where the caller's text ends. If `out` already holds 8 characters, a failed query
  // cuts it back to those 8, so no half-written array is left behind.
  const std::size_t start = out.size();
  out += '[';
  JsonRowWriter writer(out);
  auto s = Stream(sql, args, [&](const StreamHead& head, std::vector<sqldb::Value>& cells) -> Result<bool> {
    if (auto st = writer.Append(head.codes, cells); !st.ok()) {
      log::Warn("解析预览数据报错: {}", st.error().Text());
      return false;
    }
    return true;
  });
  if (!s.ok()) {
    out.resize(start);
    return s.error();
  }
  // Closes the array also after an unreadable cell ended the reading early; a result without rows
  // gives "[]".
  out += ']';
  std::vector<DatasetField> fields;
  Describe(s->columns, s->first_row, fields);
  return fields;
}

// Takes the builder's result whole, so callers can pass it on unchecked and a build failure
// becomes the status of the answer.
QueryOutput RMDBProvider::RunLive(Result<sql::SqlText> text, const char* what) {
  QueryOutput out;
  if (!text.ok()) {
    out.status = text.error();
    return out;
  }
  out.sql = text->sql;
  out.args = text->args;
  if (log::Enabled(log::Level::kDebug)) log::Debug("{}: sql={}, args={}", what, out.sql, ArgsText(out.args));
  auto live = LiveProssing(out.sql, {});
  if (!live.ok()) {
    out.status = live.error();
    return out;
  }
  out.rows = std::move(live->rows);
  out.fields = std::move(live->fields);
  return out;
}

QueryOutput RMDBProvider::LivePreview(const dataset::Paging& paging) {
  if (!builder_) return NotImplemented();
  return RunLive(builder_->CreateDsSQL(task_, paging), "实时预览");
}

QueryOutput RMDBProvider::StandardPreview(std::vector<DatasetField>& fields, const dataset::Paging& paging) {
  QueryOutput out;
  if (!builder_) return NotImplemented();
  // A preview selects only the checked fields.
  if (refuse_computed_ && std::any_of(fields.begin(), fields.end(),
                                      [](const DatasetField& f) { return f.Calculated && f.Checked; })) {
    // Tested before the SQL is built, so a refused expression never reaches the database.
    // Unchecked computed fields do not cause a refusal here, unlike in the view queries.
    out.status = *refuse_computed_;
    return out;
  }
  auto text = builder_->PreviewSQLSQ(task_.ViewName, task_, fields, paging);
  if (!text.ok()) {
    out.status = text.error();
    return out;
  }
  out.sql = text->sql;
  out.args = text->args;
  if (log::Enabled(log::Level::kDebug)) log::Debug("预览: sql={}, args={}", out.sql, ArgsText(out.args));
  auto e = exec(out.sql, false, {});
  if (!e.ok()) {
    out.status = e.error();
    return out;
  }
  out.rows = std::move(e->rows);
  for (const auto& f : fields) {
    if (!f.Checked) continue;
    DatasetField g = f;
    // A field with an ID keeps its stored types. One without an ID takes type, size and format
    // from the first result column whose name equals its Name, and stays as given when none
    // matches.
    if (g.ID.empty()) {
      for (std::size_t i = 0; i < e->columns.size(); ++i) {
        const SqlCol& c = e->columns[i];
        if (c.name != g.Name) continue;
        g.OriginalType = c.database_type;
        g.OriginalBIType = static_cast<model::BIType>(c.code);
        g.BiType = static_cast<model::BIType>(c.code);
        g.Size = c.length;
        g.IsMeasure = c.code >= 2 && c.code <= 5;
        std::optional<sql::TimeSample> sample;
        if (i < e->first_row.size()) sample = SampleOf(e->first_row[i]);
        g.BiTypeFmt = GenBITypeFmt(c.database_type, sample);
        break;
      }
    }
    // The answer holds copies of the checked fields in the caller's order; this loop leaves the
    // caller's list unchanged.
    out.fields.push_back(std::move(g));
  }
  return out;
}

sql::UnionSource RMDBProvider::UnionInfo() const {
  // Only a dataset of type "union" with a builder has union information; others get an empty
  // value.
  if (task_.DatasetType != "union" || !builder_) return {};
  return builder_->UnionInfo();
}

QueryOutput RMDBProvider::ViewQuery(const sql::QueryParam& param, std::vector<DatasetField>& fields) {
  if (!builder_) return NotImplemented();
  if (refuse_computed_ && HasComputed(fields)) {
    QueryOutput out;
    out.status = *refuse_computed_;
    return out;
  }
  return RunLive(builder_->ViewSQL(task_, param, fields), "视图");
}

JsonQueryOutput RMDBProvider::ViewQueryJSON(const sql::QueryParam& param, std::vector<DatasetField>& fields) {
  JsonQueryOutput out;
  // Without a builder the output is returned untouched, as BlankProvider does, and not with the
  // "not implemented" status of ViewQuery.
  if (!builder_) return out;
  if (refuse_computed_ && HasComputed(fields)) {
    out.status = *refuse_computed_;
    return out;
  }
  auto text = builder_->ViewSQL(task_, param, fields);
  if (!text.ok()) {
    out.status = text.error();
    return out;
  }
  out.sql = text->sql;
  out.args = text->args;
  if (log::Enabled(log::Level::kDebug)) log::Debug("视图JSON: sql={}, args={}", out.sql, ArgsText(out.args));
  // The objects are written while the rows are read; a cell that cannot be read leaves no text.
  std::string body = "[";
  JsonRowWriter writer(body);
  bool unreadable = false;
  log::Debug("begin extract to bs (method=schema#QueryDatasetDataWOption)");
  auto r = Stream(out.sql, {}, [&](const StreamHead& head, std::vector<sqldb::Value>& cells) -> Result<bool> {
    // Passing the column names makes each row an object keyed by them; LiveProssingJSON leaves
    // them out and gets arrays.
    if (auto st = writer.Append(head.codes, cells, &head.names); !st.ok()) {
      log::Warn("解析预览数据报错: {}", st.error().Text());
      // Stream reports a quiet stop as success, so this flag is the only sign that the text is
      // incomplete.
      unreadable = true;
      return false;
    }
    return true;
  });
  if (!r.ok()) {
    out.status = r.error();
    return out;
  }
  for (const auto& c : r->columns) out.columns.push_back(c.name);
  // After an unreadable cell json stays empty while the statement and columns are still filled in
  // and the status is not set to an error. A result without rows gives "[]", which differs from
  // that empty text.
  if (!unreadable) {
    body += ']';
    out.json = std::move(body);
  }
  return out;
}

Result<std::unique_ptr<RMDBProvider>> NewStandardProvider(std::shared_ptr<const FieldNamer> namer,
                                                          std::vector<dataset::FullDsInfo> infos,
                                                          const datasource::Connection& conn,
                                                          dataset::ProviderTask task,
                                                          sql::TranslatorSettings settings) {
  auto handle = conn.SqlDB();
  if (!handle) return Error::Plain("connection is not an SQL database handle (*sql.DB)");
  DBType kind = conn.Type();
  // The kind is settled before builder and translator are created, so both work for the same
  // dialect.
  if (kind == DBType::DS_MySQL8 && conn.cte) kind = DBType::DS_MySQL8CTE;
  DS_ASSIGN_OR_RETURN(sql::GQB builder, sql::NewGQB(kind, std::move(infos)));
  // An empty schema in the configuration leaves the builder's own setting in place.
  if (!conn.config.schema.empty()) builder.SetSchema(conn.config.schema);
  return std::make_unique<RMDBProvider>(std::move(task), sql::NewTranslator(kind, settings),
                                        std::move(builder), std::move(handle), std::move(namer));
}

}  // namespace ds::provider
