// GQB: writes the SQL of one dataset query (the dataset's own select, previews and view statements)
// in the dialect of the external database. It only writes text; values reach it only as dialect
// literals and names only as quoted identifiers, so no bound arguments are ever produced.
// A builder serves one request: not thread-safe, no locks.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "dataset/records.h"
#include "dataset/requests.h"
#include "sql/dialect.h"
#include "sql/query_param.h"

namespace ds::sql {

// Statement text with its argument list (always empty: values are inlined as literals).
struct SqlText {
  std::string sql;
  std::vector<nlohmann::json> args;
};

// A SELECT statement being composed; each part is already rendered for the dialect.
struct SelectStmt {
  std::vector<std::string> columns;  // empty: *
  std::string from;                  // source with its alias and joins
  std::vector<std::string> where;    // ANDed
  std::vector<std::string> group_by;
  std::vector<std::string> having;  // ANDed
  std::vector<std::string> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;

  std::string Render(const Dialect& d) const;
};

// For every name, the index in `fields` of the first field whose OriginalName or ID equals it; "*"
// gives -1 when allowed; any other unmatched name fails with "field not matched: [name]".
Result<std::vector<int>> FindIdxByOriginalNameOrId(const std::vector<std::string>& names,
                                                   const std::vector<dataset::DatasetField>& fields,
                                                   bool allow_star);

// «originalName», qualified by «table» and then «schema» when given.
std::string ToCol(const Dialect& d, const dataset::DatasetField& f, std::string_view table = {},
                  std::string_view schema = {});
// ToCol aliased as the field's display name (quoted whole).
std::string ToAliasedCol(const Dialect& d, const dataset::DatasetField& f, std::string_view table = {},
                         std::string_view schema = {});

struct UnionSource {
  model::SyncMode mode = model::SYNC_Illegal;
  std::string data_source_id;
  bool found = false;
};

class GQB {
 public:
  // A builder for a registered dialect name ("mysql", "postgres", "mssql", ...).
  static Result<GQB> ForDialect(std::string_view dialect_name, std::vector<dataset::FullDsInfo> infos,
                                std::shared_ptr<const Clock> clock = DefaultClock());

  void SetSchema(std::string schema) { schema_ = std::move(schema); }
  // Enters every dataset under its id and under each of its field ids; later entries win.
  void SetDsInfo(std::vector<dataset::FullDsInfo> infos);

  Result<SqlText> CreateDsSQL(const dataset::ProviderTask& task, const dataset::Paging& paging);
  // The standard preview; sorts `fields` by ColIndex in place and sets their table aliases.
  Result<SqlText> PreviewSQLSQ(std::string_view alias, const dataset::ProviderTask& task,
                               std::vector<dataset::DatasetField>& fields, const dataset::Paging& paging);
  Result<SqlText> PreviewSQL(std::string_view alias, const dataset::ProviderTask& task,
                             std::vector<dataset::DatasetField>& fields, const dataset::Paging& paging) {
    return PreviewSQLSQ(alias, task, fields, paging);
  }
  // The view statement over the dataset's complete field list (aliases and computed expressions
  // are prepared in place).
  Result<SqlText> ViewSQL(const dataset::ProviderTask& task, const QueryParam& param,
                          std::vector<dataset::DatasetField>& fields);
  UnionSource UnionInfo() const;

  const Dialect& dialect() const { return *dialect_; }
  const std::string& schema() const { return schema_; }

  // Internal steps, public for the type-translating variants and tests.
  Result<SelectStmt> ToSelectDataset(const dataset::ProviderTask& task);
  // The SQL of a computed field's expression with bracketed field ids replaced by their columns.
  std::string CalcFieldAsLiteral(const dataset::DatasetField& calc,
                                 const std::vector<dataset::DatasetField>& fields) const;
  void UpdateFieldLiteral(std::vector<dataset::DatasetField>& fields) const;

 protected:
  GQB(const Dialect* d, std::shared_ptr<const Clock> clock) : dialect_(d), clock_(std::move(clock)) {}

 private:
  struct ColRef {
    std::string table;
    std::string column;
  };

  Result<SelectStmt> UnionView(const dataset::UnionConfig& root);
  Status Dft(const dataset::UnionConfig& node, const dataset::FullDsInfo& parent, SelectStmt& stmt,
             std::vector<std::string>& columns);
  std::string FindViewName(const dataset::DatasetField& f) const;
  void SetFieldAliases(std::vector<dataset::DatasetField>& fields) const;
  void ApplyPaging(SelectStmt& s, const dataset::Paging& paging) const;

  std::vector<std::shared_ptr<const dataset::FullDsInfo>> infos_;
  std::unordered_map<std::string, std::shared_ptr<const dataset::FullDsInfo>> info_map_;
  std::string schema_;
  const Dialect* dialect_;
  std::shared_ptr<const Clock> clock_;
  std::vector<ColRef> fields_;  // columns selected by union datasets, in order
};

}  // namespace ds::sql
