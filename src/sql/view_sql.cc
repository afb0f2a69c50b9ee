// The view statement: groups, aggregated value columns, filters, HAVING, order and limit over a
// dataset's own select.
#include <fmt/format.h>

#include "sql/filter.h"
#include "sql/gqb.h"

namespace ds::sql {

// Starts from the dataset's own select and replaces its column list with the groups followed by
// the value columns, then adds conditions, order and limit. An unmatched group or non-count column
// ends the call with an error.
Result<SqlText> GQB::ViewSQL(const dataset::ProviderTask& task, const QueryParam& param,
                             std::vector<dataset::DatasetField>& fields) {
  if (!param.GroupAlias.empty() && param.GroupAlias.size() != param.Group.size())
    return Error::Plain("聚合字段数量与其别名数量不等");
  DS_ASSIGN_OR_RETURN(SelectStmt s, ToSelectDataset(task));
  if (task.DatasetType == "union") SetFieldAliases(fields);

  // All names are resolved in one call, and idx keeps this order: groups, value columns, order
  // columns. With 2 groups and 3 value columns, idx[0..1] are groups, idx[2..4] values, and order
  // starts at 5.
  std::vector<std::string> names = param.Group;
  for (const auto& f : param.Fields) names.push_back(f.Name);
  for (const auto& o : param.Order) names.push_back(o.Name);
  DS_ASSIGN_OR_RETURN(std::vector<int> idx, FindIdxByOriginalNameOrId(names, fields, true));
  UpdateFieldLiteral(fields);
  const Dialect& d = *dialect_;
  const ExprEnv env{d, *clock_};

  std::vector<SelectField> selects;
  for (size_t i = 0; i < param.Group.size(); ++i) {
    SelectField g;
    g.Name = param.Group[i];
    if (!param.GroupAlias.empty()) g.Alias = param.GroupAlias[i];
    if (idx[i] < 0) return Error::Plain(fmt::format("group field not found: {}", g.Name));
    s.group_by.push_back(FieldColumn(d, fields[static_cast<size_t>(idx[i])]));
    selects.push_back(std::move(g));
  }
  // Appending the value columns after the groups keeps selects[i] in step with idx[i].
  selects.insert(selects.end(), param.Fields.begin(), param.Fields.end());

  std::vector<std::string> columns;
  for (size_t i = 0; i < selects.size(); ++i) {
    SelectField& sf = selects[i];
    const int fi = idx[i];
    // A count may go without a field, since the "*" of COUNT(*) names no column.
    if (fi < 0 && !sf.IsCountField())
      return Error::Plain(fmt::format("非count聚合但field未匹配: name={}, alias={}, aggreagator={}", sf.Name,
                                      sf.Alias, sf.Option ? sf.Option->Aggregator : ""));
    const dataset::DatasetField* field = fi < 0 ? nullptr : &fields[static_cast<size_t>(fi)];
    sf.AliasExpression = field ? FieldColumn(d, *field) : "";
    sf.As = sf.AliasName(field ? field->Name : "");
    std::string entry;
    // Group columns carry no Option and are selected as they are; NoGroupBy does the same for
    // value columns, ignoring their aggregators.
    if (!sf.Option || param.NoGroupBy) {
      entry = sf.AliasExpression;
    } else {
      DS_ASSIGN_OR_RETURN(entry, AggregationExp(d, sf.AliasExpression, sf));
    }
    columns.push_back(entry + " AS " + d.Quote(sf.As));
  }
  s.columns = std::move(columns);

  DS_ASSIGN_OR_RETURN(s.where, WhereExp(env, fields, param));
  if (!param.NoGroupBy) {
    // Runs after the loop above, which has filled in the alias and expression of each select.
    DS_ASSIGN_OR_RETURN(s.having, HavingExp(env, selects));
  }
  const size_t order_at = param.Group.size() + param.Fields.size();
  for (size_t i = 0; i < param.Order.size(); ++i) {
    const int fi = idx[order_at + i];
    // An order column without a match is skipped, unlike a group, which is an error.
    if (fi < 0) continue;
    s.order_by.push_back(FieldColumn(d, fields[static_cast<size_t>(fi)]) +
                         (param.Order[i].Desc ? " DESC" : " ASC"));
  }
  // The offset is applied only together with a limit; on its own it has no effect.
  if (param.Limit) {
    s.limit = *param.Limit;
    s.offset = param.Offset;
  }
  return SqlText{s.Render(d), {}};
}

}  // namespace ds::sql
