/*
 * Runs the view operations of the back end: changes go to the view store and are logged once the
 * store has succeeded, and previews turn a chart configuration into rows. Both previews meet in
 * ViewPublic, which loads the dataset and its fields, prepares a query handler and runs the query
 * through SharePreview. A configuration without value fields reads the dataset's rows as they are;
 * otherwise RawValuesParam or GroupedParam first narrows it and fills the statistics. The preview
 * epoch is taken before the view or dataset is read.
 */
#include "view/views.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "dataset/records.h"
#include "dataset/tables.h"
#include "sql/gqb.h"
#include "view/codes.h"

namespace ds::view {
namespace {

using dataset::DatasetField;
using dataset::DataStats;
using nlohmann::json;
using sql::SelectField;

constexpr const char* kModule = "视图";
constexpr const char* kStackBar = "stackBar";

log::Context LogCtx(const std::string& project) {
  log::Context c;
  c.module = kModule;
  c.project_id = project;
  return c;
}

// A column of the raw-values query, named by the id of its dataset field.
SelectField Column(const DatasetField& f, std::string alias = {}) {
  SelectField s;
  s.Name = f.ID;
  s.Alias = std::move(alias);
  return s;
}

// Raw values (no grouping, no aggregation) for scatter-like charts: one category with one value, or
// two values. Fills the counts of `stat`; the query copies only the filter, paging, order and kind.
Result<QueryParam> RawValuesParam(const QueryParam& param, const std::vector<DatasetField>& fields,
                                  DataStats& stat) {
  // The order groups, stacks, values matters: the code below finds a column's role and alias from
  // its position in this list.
  std::vector<std::string> names = param.Group;
  names.insert(names.end(), param.Stack.begin(), param.Stack.end());
  for (const auto& f : param.Fields) names.push_back(f.Name);
  auto idx = sql::FindIdxByOriginalNameOrId(names, fields, false);
  if (!idx.ok()) return Error::Wrap(idx.error(), 400, kCodeRawColumn, json::object(), "");
  std::vector<const DatasetField*> resolved;
  int measures = 0;
  for (int i : *idx) {
    resolved.push_back(&fields[static_cast<size_t>(i)]);
    if (resolved.back()->IsMeasure) ++measures;
  }
  // Whatever is not a measure counts as a category, whichever list named it: a group, a stack and
  // a value field with one measure among them give 2 categories and 1 value.
  const int categories = static_cast<int>(resolved.size()) - measures;
  const auto unsupported = [&] {
    return Error::Plain(fmt::format("not supported: #category={}, #values={}", categories, measures));
  };

  QueryParam q;
  q.Where = param.Where;
  q.Limit = param.Limit;
  q.Offset = param.Offset;
  q.Order = param.Order;
  q.NoGroupBy = param.NoGroupBy;
  q.EchartType = param.EchartType;
  const size_t groups = param.Group.size();
  if (categories > 0) {
    if (measures < 1) return unsupported();
    stat.nCategories = 1;
    stat.nValues = 1;
    // Stacking needs both the chart kind and a stack column; a stack column on another kind of
    // chart is left out of the query.
    stat.stacked = param.EchartType == kStackBar && !param.Stack.empty();
    q.Fields.push_back(Column(*resolved[0], param.GroupAlias.empty() ? "" : param.GroupAlias[0]));
    if (stat.stacked) {
      // Stacks start right after the groups, so with 2 groups the first stack column is
      // resolved[2].
      q.Fields.push_back(Column(*resolved[groups]));
      stat.nStacks = 1;
    }
    q.Fields.push_back(param.Fields.front());
    return q;
  }
  // No categories are left at this point, so the chart plots one measure against another and needs
  // two of them.
  if (measures < 2) return unsupported();
  stat.nValues = 2;
  // Position of the first value field. With 1 group and 1 stack it is 2, so the column at p = 3
  // takes its alias from Fields[1].
  const size_t values_at = groups + param.Stack.size();
  for (size_t p = 0; p < resolved.size() && q.Fields.size() < 2; ++p) {
    if (!resolved[p]->IsMeasure) continue;
    std::string alias;
    if (p < groups) {
      // Indexing by p relies on ViewPublic having refused alias lists whose length differs from
      // the groups. Stack columns have no alias.
      if (!param.GroupAlias.empty()) alias = param.GroupAlias[p];
    } else if (p >= values_at) {
      alias = param.Fields[p - values_at].Alias;
    }
    q.Fields.push_back(Column(*resolved[p], std::move(alias)));
  }
  return q;
}

// Grouped values: the first value column per group; a stacked bar chart groups by its first stack
// column last (named by its field's display name when the groups carry aliases).
QueryParam GroupedParam(QueryParam q, DataStats& stat) {
  // Works on its own copy of the configuration. The caller comes here with at least one value
  // field, so the resize drops extra fields and does not invent one.
  stat.grouped = true;
  stat.offset = q.Offset;
  stat.limit = q.Limit;
  q.Fields.resize(1);
  stat.nValues = 1;
  // Counted before the stack column joins the groups: groups [region] with stack [year] give 1
  // category and 1 stack, while the query groups by both.
  stat.nCategories = static_cast<int64_t>(q.Group.size());
  if (q.EchartType == kStackBar && !q.Stack.empty()) {
    stat.stacked = true;
    q.Group.push_back(q.Stack.front());
    // The empty alias keeps the alias list as long as the group list.
    if (!q.GroupAlias.empty()) q.GroupAlias.emplace_back();
    stat.nStacks = 1;
  }
  return q;
}

// Keeps the failed query's error as the cause and repeats its text in the message the caller sees.
Error PreviewFailure(const Error& e) {
  return Error::Wrap(e, 400, kCodePreview, json::object(), "数据集预览: " + e.Text()).WithOwnMessage();
}

void PutRows(DataPreview& out, provider::Rows rows) {
  out.Data.reserve(rows.size());
  for (auto& r : rows) out.Data.emplace_back(std::move(r));
}

// A name longer than its column, refused before anything is stored (see dataset::kNameMaxChars).
Error NameTooLongError(int code, const char* what) {
  return Error::New400(code, fmt::format("{}:视图名称过长, 最多{}个字符", what, dataset::kNameMaxChars));
}

}  // namespace

Result<DatasetView> BiBeViews::SaveView(const Ctx& ctx, const oplog::OperationTrace& trace,
                                        const ViewCreateReq& req) {
  if (dataset::NameTooLong(req.Name)) return NameTooLongError(kCodeCreate, "视图创建失败");
  DS_ASSIGN_OR_RETURN(DatasetView v, req.ToDatasetView());
  DS_ASSIGN_OR_RETURN(DatasetView created, deps_.views->CreateViewTx(ctx, req.ProjectId, std::move(v)));
  deps_.oplog->FireLog("数据视图增加", "DV_CREATE_LOG", {"datasetId", req.DatasetId, "name", req.Name},
                       trace);
  return created;
}

Result<DatasetView> BiBeViews::UpdateView(const Ctx& ctx, const oplog::OperationTrace& trace,
                                          ViewUpdateReq req) {
  if (dataset::NameTooLong(req.Name)) return NameTooLongError(kCodeUpdate, "更新数据集失败");
  DS_ASSIGN_OR_RETURN(DatasetView stored, deps_.views->FindViewById(ctx, req.ProjectId, req.ViewId));
  // The store answers an unknown id with an empty view rather than an error, so the ids are
  // compared here.
  if (stored.ID != req.ViewId) return Error::Plain("被修改的视图不存在:" + req.ViewId);
  // The stored catalogue and name complete the request before EditView gets it; this is why req is
  // taken by value.
  req.OriginalCatalog = stored.Catalog.id;
  req.OriginalName = stored.Name;
  DS_ASSIGN_OR_RETURN(DatasetView out, deps_.views->EditView(ctx, req.ProjectId, req));
  deps_.oplog->FireLog("数据视图修改", "DV_UPDATE_LOG",
                       {"datasetId", out.DatasetId, "id", req.ViewId, "name", out.Name}, trace);
  return out;
}

Result<DatasetView> BiBeViews::DeleteView(const Ctx& ctx, const std::string& project,
                                          const oplog::OperationTrace& trace, const std::string& id) {
  DS_ASSIGN_OR_RETURN(DatasetView out, deps_.views->DelView(ctx, project, id));
  deps_.oplog->FireLog("数据视图删除", "DV_DELETE_LOG", {"id", id}, trace);
  return out;
}

Result<std::vector<DatasetView>> BiBeViews::QueryViews(const Ctx& ctx, const std::string& project,
                                                       const json& filter) {
  std::vector<DatasetView> out;
  DS_RETURN_IF_ERROR(deps_.views->FindViews(ctx, project, out, filter));
  return out;
}

Result<DatasetView> BiBeViews::FindViewById(const Ctx& ctx, const std::string& project,
                                            const std::string& id) {
  return deps_.views->FindViewById(ctx, project, id);
}

Result<DataPreview> BiBeViews::ViewPreview(const Ctx& ctx, const std::string& project,
                                           const std::string& view_id, bool fresh) {
  // Read before the view, so that the epoch handed to ViewPublic is no newer than the
  // configuration it goes with.
  const std::uint64_t epoch = deps_.be->PreviewEpoch();
  DS_ASSIGN_OR_RETURN(DatasetView v, deps_.views->FindViewById(ctx, project, view_id));
  if (v.ID.empty()) {
    return Error::Wrap(Error::Plain("视图不存在: " + view_id), 400, kCodePreviewMissing, {{"id", view_id}},
                       "view privew");
  }
  DS_ASSIGN_OR_RETURN(DataPreview out, ViewPublic(ctx, v.DatasetId, project, v.Config, fresh, epoch));
  out.Style = v.Style;
  // Reached after a successful preview, as a failure has already returned. The callback holds its
  // own copies of the store pointer, project and id because it may run after this call ends.
  if (!v.Corrupt.empty()) {
    log::Info(LogCtx(project), "预览成功后异步修正损坏状态: viewId={}", v.ID);
    // The cached copy still carries the mark: it is dropped once the row is cleared.
    deps_.sources->ClearCorruptAsync(
        dataset::kDatasetViewTable, v.ID, project,
        [views = deps_.views, project, id = v.ID] { views->DropCache(project, id); });
  }
  return out;
}

Result<DataPreview> BiBeViews::ViewLivePreview(const Ctx& ctx, const ViewCreateReq& req, bool fresh) {
  DS_ASSIGN_OR_RETURN(DataPreview out, ViewPublic(ctx, req.DatasetId, req.ProjectId, req.Config, fresh));
  out.Style = req.Style;
  return out;
}

Result<DataPreview> BiBeViews::ViewPublic(const Ctx& ctx, const std::string& dataset_id,
                                          const std::string& project, const QueryParam& param, bool fresh,
                                          std::optional<std::uint64_t> epoch) {
  // A caller that read no stored view passes no epoch; it is then taken before the dataset and its
  // fields are read.
  if (!epoch) epoch = deps_.be->PreviewEpoch();
  // Checked before anything is loaded; an empty alias list is allowed and means no aliases.
  if (!param.GroupAlias.empty() && param.GroupAlias.size() != param.Group.size())
    return Error::Plain("聚合字段数量与其别名数量不等");
  DS_ASSIGN_OR_RETURN(bi::DatasetTable ds, deps_.be->datasets().FindDatasetById(ctx, project, dataset_id));
  DS_ASSIGN_OR_RETURN(std::vector<DatasetField> fields,
                      deps_.be->fields().FindDSFieldsByDsIds(ctx, project, {dataset_id}));
  auto handler = deps_.be->PrepareHandler(false, project, ds.Query());
  if (!handler.ok()) {
    bi::LogPrepareFailure(handler.error(), ds.Query(), false, project);
    return handler.error();
  }
  if ((*handler)->IsBlank()) return Error::New400(kCodeEmptyDataset, "数据集配置为空");
  log::Debug(LogCtx(project), "视图预览原始参数: {}", json(param).dump());

  // The rows depend on the dataset (read above, with its fields) and on the configuration alone.
  const std::string key = "view\x1f" + dataset_id + "\x1f" + json(param).dump();
  // The key leaves out the style, which both callers add afterwards, so previews that differ in
  // style alone can share a result. The lambda refers to locals of this function and must not run
  // after it returns.
  return deps_.be->SharePreview(ctx, project, key, *epoch, fresh, [&]() -> Result<DataPreview> {
    DataStats stat;
    stat.reqGroups = static_cast<int64_t>(param.Group.size());
    stat.reqStacks = static_cast<int64_t>(param.Stack.size());
    stat.reqFields = static_cast<int64_t>(param.Fields.size());
    DataPreview out;
    provider::QueryOutput result;
    if (param.Fields.empty()) {
      // A dataset's rows as they are: never more than any preview reads, whatever the request's limit.
      dataset::Paging paging;
      const uint64_t cap = deps_.be->preview_max_rows();
      // With a cap of 1000, a requested limit of 5000 becomes 1000, a limit of 200 stays 200, and
      // no limit gives 1000.
      paging.limit = param.Limit ? std::min<uint64_t>(*param.Limit, cap) : cap;
      result = (*handler)->StandardPreview(fields, paging);
      out.IsDefault = true;
    } else {
      QueryParam q;
      if (param.NoGroupBy) {
        // A configuration that cannot be drawn returns its error from the lambda before any query
        // runs.
        DS_ASSIGN_OR_RETURN(q, RawValuesParam(param, fields, stat));
      } else {
        q = GroupedParam(param, stat);
      }
      log::Debug(LogCtx(project), "视图预览修正后参数: {}", json(q).dump());
      result = (*handler)->ViewQuery(q, fields);
      out.Stat = stat;
    }
    // The handler reports failure inside the result, so the status is checked before rows and
    // fields are moved out.
    if (!result.status.ok()) return PreviewFailure(result.status.error());
    PutRows(out, std::move(result.rows));
    out.Fields = std::move(result.fields);
    // The statement and its arguments reach the caller just when SQL debugging is switched on.
    if (deps_.sources->sql_debug()) {
      out.SQL = std::move(result.sql);
      out.Args = std::move(result.args);
    }
    return out;
  });
}

}  // namespace ds::view
