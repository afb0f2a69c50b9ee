// Query handlers over one data source. `DsHandler` is what the dataset, view and invocation code
// asks: previews, view queries and their JSON form. `BlankProvider` serves an empty configuration;
// `RMDBProvider` serves relational databases with an SQL builder, a type translator, the pooled
// SQL handle and a field namer. A provider is built for one request and dropped after it; it never
// closes the pooled handle. Not thread-safe (one request); the handle it uses is.
//
//   DS_ASSIGN_OR_RETURN(auto p, provider::NewStandardProvider(nullptr, {}, conn, {}));
//   DS_ASSIGN_OR_RETURN(auto out, p->LiveProssing("SELECT id, name FROM t", {}));
//   // out.rows: converted cells; out.fields: DatasetField descriptions of the columns
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "dataset/records.h"
#include "dataset/requests.h"
#include "datasource/connection.h"
#include "provider/cells.h"
#include "provider/heavy_lane.h"
#include "provider/namer.h"
#include "sql/gqb.h"
#include "sql/query_param.h"
#include "sql/translator.h"
#include "sqldb/db.h"

namespace ds::provider {

using dataset::DatasetField;

// The outcome of a preview or view query: the statement (kept also on failure, so a builder error
// can be answered with the SQL it produced), the converted rows and the column descriptions.
struct QueryOutput {
  std::string sql;
  std::vector<nlohmann::json> args;
  Rows rows;
  std::vector<DatasetField> fields;
  Status status;
};

struct JsonQueryOutput {
  std::string sql;
  std::vector<nlohmann::json> args;
  std::string json;  // "[{col: value, …}, …]"; empty when the rows could not be read
  std::vector<std::string> columns;
  Status status;
};

class DsHandler {
 public:
  virtual ~DsHandler() = default;
  virtual bool IsBlank() const = 0;
  // The dataset's own select under the paging's bounds, typed from the result.
  virtual QueryOutput LivePreview(const dataset::Paging& paging) = 0;
  // With the standard preview paging (at most 1000 rows).
  QueryOutput LivePreview() { return LivePreview(dataset::StandardPreviewPaging()); }
  virtual QueryOutput StandardPreview(std::vector<DatasetField>& fields, const dataset::Paging& paging) = 0;
  virtual sql::UnionSource UnionInfo() const = 0;
  virtual QueryOutput ViewQuery(const sql::QueryParam& param, std::vector<DatasetField>& fields) = 0;
  virtual JsonQueryOutput ViewQueryJSON(const sql::QueryParam& param, std::vector<DatasetField>& fields) = 0;
};

// For an empty configuration. Every caller tests IsBlank first; the previews answer "not implemented".
class BlankProvider final : public DsHandler {
 public:
  bool IsBlank() const override { return true; }
  using DsHandler::LivePreview;
  QueryOutput LivePreview(const dataset::Paging& paging) override;
  QueryOutput StandardPreview(std::vector<DatasetField>&, const dataset::Paging&) override;
  sql::UnionSource UnionInfo() const override { return {}; }
  QueryOutput ViewQuery(const sql::QueryParam&, std::vector<DatasetField>&) override;
  JsonQueryOutput ViewQueryJSON(const sql::QueryParam&, std::vector<DatasetField>&) override { return {}; }
};

// A result column as the database described it: name, native type name, length and BIType code
// (-1 when the database reported no types).
struct SqlCol {
  std::string name;
  std::string database_type;
  std::int64_t length = 0;
  int code = -1;
};

// Bounds on what one statement may bring back; 0 means no bound. A result past a bound fails with a
// clear error instead of being answered; it is checked row by row while the result is read, so the
// rows past it are never read (nor held).
struct ReadLimits {
  std::size_t max_rows = 0;
  std::size_t max_bytes = 0;
  // Big readings take turns here (null: they do not).
  std::shared_ptr<HeavyLane> lane;
};

struct ExecOutput {
  Rows rows;
  std::vector<SqlCol> columns;
  std::vector<sqldb::Value> first_row;  // raw cells of the first row, for the time samples
};

struct LiveOutput {
  Rows rows;
  std::vector<DatasetField> fields;
};

class RMDBProvider final : public DsHandler {
 public:
  RMDBProvider(dataset::ProviderTask task, std::unique_ptr<sql::FieldTranslator2> translator,
               std::optional<sql::GQB> builder, std::shared_ptr<sqldb::DB> conn,
               std::shared_ptr<const FieldNamer> namer);

  bool IsBlank() const override { return !builder_.has_value(); }
  using DsHandler::LivePreview;
  QueryOutput LivePreview(const dataset::Paging& paging) override;
  QueryOutput StandardPreview(std::vector<DatasetField>& fields, const dataset::Paging& paging) override;
  sql::UnionSource UnionInfo() const override;
  QueryOutput ViewQuery(const sql::QueryParam& param, std::vector<DatasetField>& fields) override;
  JsonQueryOutput ViewQueryJSON(const sql::QueryParam& param, std::vector<DatasetField>& fields) override;

  // Runs a statement and describes its columns as new fields (no id, checked, named by the namer,
  // format from the first row's value).
  Result<LiveOutput> LiveProssing(const std::string& sql, const std::vector<sqldb::Value>& args);
  // LiveProssing that writes the rows as a JSON array of arrays at the end of `out` while they are
  // read (the text a dump of LiveProssing's rows gives), so an answer never holds its rows twice.
  Result<std::vector<DatasetField>> LiveProssingJSON(const std::string& sql,
                                                     const std::vector<sqldb::Value>& args, std::string& out);
  // Runs a statement (under no deadline of the caller) and reads its columns and, unless skipped,
  // its rows; a cell that cannot be read is logged and ends the reading, keeping the rows before it.
  // Rows are read one by one under the read limits: past a bound the statement is cancelled on the
  // server and the query fails; the rest is never read.
  Result<ExecOutput> exec(const std::string& sql, bool skip_rows, const std::vector<sqldb::Value>& args);

  // What a streamed statement left besides its rows.
  struct Streamed {
    std::vector<SqlCol> columns;
    std::vector<sqldb::Value> first_row;  // raw cells of the first row, for the time samples
  };
  // The columns of a streamed result: descriptions, BIType codes and names.
  struct StreamHead {
    std::vector<SqlCol> columns;
    std::vector<int> codes;
    std::vector<std::string> names;
  };
  // Called with the columns and each row's cells; false ends the reading quietly (the rows before are
  // the answer), an error ends the query with that error.
  using RowFn = std::function<Result<bool>(const StreamHead& head, std::vector<sqldb::Value>& cells)>;
  void SetReadLimits(ReadLimits limits) { limits_ = limits; }
  // Computed fields (a caller's SQL expression) are refused with `e`: for a handle on which such an
  // expression would run with more rights than its caller has (the shared built-in source).
  void RefuseComputedFields(Error e) { refuse_computed_ = std::move(e); }

  // The builder's and translator's operations as the provider's own.
  sql::GQB* builder() { return builder_ ? &*builder_ : nullptr; }
  int TranslateField(const std::string& type_name) const;
  // The BIType of a text value; 0 for anything else.
  int TranslateField2(const nlohmann::json& v) const;
  std::string GenBITypeFmt(const std::string& type_name, const std::optional<sql::TimeSample>& sample) const;

 private:
  // Runs a generated statement live (types described from the result) as a preview answer; `what`
  // names it in the log line.
  QueryOutput RunLive(Result<sql::SqlText> text, const char* what);
  // Runs a statement and hands its rows to `on_row` one by one under the read limits; the statement
  // is cancelled on the server as soon as the reading ends early.
  Result<Streamed> Stream(const std::string& sql, const std::vector<sqldb::Value>& args, const RowFn& on_row);
  std::vector<SqlCol> Columns(const sqldb::ResultHead& r) const;
  void Describe(const std::vector<SqlCol>& cols, const std::vector<sqldb::Value>& first_row,
                std::vector<DatasetField>& out) const;

  dataset::ProviderTask task_;
  std::unique_ptr<sql::FieldTranslator2> translator_;
  std::optional<sql::GQB> builder_;
  std::shared_ptr<sqldb::DB> conn_;
  std::shared_ptr<const FieldNamer> namer_;
  ReadLimits limits_;
  std::optional<Error> refuse_computed_;
};

// `NewStandardProvider`: the relational provider for a pooled connection. Fails when the handle is
// no SQL database handle or no builder exists for the kind (MySQL8 with the `cte` flag uses the
// MySQL8CTE builder). A null namer is the blank namer.
Result<std::unique_ptr<RMDBProvider>> NewStandardProvider(std::shared_ptr<const FieldNamer> namer,
                                                          std::vector<dataset::FullDsInfo> infos,
                                                          const datasource::Connection& conn,
                                                          dataset::ProviderTask task,
                                                          sql::TranslatorSettings settings = {});

// Text of an argument list for the logs: [a b …].
std::string ArgsText(const std::vector<sqldb::Value>& args);
std::string ArgsText(const std::vector<nlohmann::json>& args);

}  // namespace ds::provider
