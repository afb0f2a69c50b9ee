// The fields of a dataset (listing, computed fields, batch changes, reloading the source's columns)
// and the previews of saved and unsaved datasets.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include "bi/bibe.h"
#include "bi/bibe_log.h"
#include "bi/codes.h"
#include "dataset/tables.h"

namespace ds::bi {
namespace {

using dataset::DataPreview;
using dataset::kBuiltinDataSourceId;
using internal::LogCtx;

// Computed fields are numbered after every original column a dataset can have.
constexpr int64_t kCalculatedColBase = 10001;
// The background fix of a built-in dataset's mode waits this long for the metadata database.
constexpr auto kBackgroundTimeout = std::chrono::seconds(30);

dataset::Time Now() {
  return ds::ToTime(std::chrono::system_clock::now());
}

// Keeps the cause but answers it as status 400 with the field-creation code. The cause's text is
// appended straight to `what`, so callers pass a prefix that already ends in a colon.
Error FieldFail(const Error& cause, const std::string& what) {
  return Error::Wrap(cause, 400, kCodeFieldCreate, nlohmann::json::object(), what + cause.Text());
}

// Shared by the reload and both previews. The check of an expression answers a blank dataset with
// its own text and code instead.
Error ConfigEmpty() {
  return Error::New400(kCodeDatasetEmpty, "数据集配置为空");
}

// The request as the data of the "字段为空" answer.
nlohmann::json RequestData(const dataset::FieldCreateReq& r) {
  return {{"tableId", r.TableId}, {"name", r.Name},           {"expression", r.Expression},
          {"biType", r.BiType},   {"isMeasure", r.IsMeasure}, {"colIndex", r.ColIndex},
          {"style", r.Style}};
}

// Takes the rows by value and moves each one out, so a caller has to pass them with std::move to
// avoid copying the whole result.
std::vector<nlohmann::json> RowsJson(provider::Rows rows) {
  std::vector<nlohmann::json> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.emplace_back(std::move(r));
  return out;
}

}  // namespace

// Starts from the standard paging and replaces only its limit. With a cap of 1000, a request for
// 20 rows gives 20, one for 5000 gives 1000, and 0 gives the standard limit or the cap, whichever
// is smaller.
dataset::Paging BiBe::PreviewPaging(std::size_t requested) const {
  dataset::Paging p = dataset::StandardPreviewPaging();
  std::size_t rows = requested > 0 ? requested : static_cast<std::size_t>(*p.limit);
  p.limit = std::min(rows, deps_.preview_max_rows);
  return p;
}

Result<std::vector<DatasetField>> BiBe::FieldsByTable(const Ctx& ctx, const std::string& project,
                                                      const std::string& id) {
  return deps_.fields->FindDSFieldsByDsIds(ctx, project, {id});
}

// Tests an expression by adding it as a temporary computed field to a local copy of the dataset's
// fields and running a preview query over them. Nothing is stored; creating and updating a field
// both call this first and copy the column type found here into their record.
Result<BiBe::FieldValidation> BiBe::PreSaveFieldValidation(const Ctx& ctx, const std::string& project,
                                                           const std::string& id,
                                                           const std::string& expression) {
  auto d = deps_.datasets->FindDatasetById(ctx, project, id);
  if (!d.ok()) return FieldFail(d.error(), "查询所属数据集出错:");
  auto fields = deps_.fields->FindDSFieldsByDsIds(ctx, project, {id}, nlohmann::json::object());
  if (!fields.ok()) return FieldFail(fields.error(), "查询所属数据集列配置出错:");
  FieldValidation v;
  // Counted before the temporary field is appended below; otherwise the index CreateCustomField
  // derives from it would be one too high.
  v.field_count = fields->size();
  if (fields->empty()) return Error::Plain(fmt::format("数据集[{}]没有列配置", d->Name));
  // The test query selects one original column besides the expression: enough for the database to
  // resolve the expression's references, and cheap.
  bool picked = false;
  // Overwrites the users' Checked settings, but only in this local copy. For a computed field a
  // followed by original columns b and c, b alone ends up checked.
  for (auto& f : *fields) {
    f.Checked = !picked && !f.Calculated;
    picked = picked || f.Checked;
  }
  if (!picked) return Error::Plain(fmt::format("数据集[{}]全是自定义字段", d->Name));
  DatasetField probe;
  probe.Calculated = true;
  probe.Checked = true;
  probe.OriginalName = expression;
  probe.TableId = id;
  // The name is "tmp" plus the current Unix time in seconds, for example tmp1700000000. It serves
  // only to find the expression's column again in the result.
  probe.Name = fmt::format("tmp{}", std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  fields->push_back(probe);

  // Passing true makes the test run on the dataset's own source whatever its mode, so the
  // expression is checked in that source's SQL dialect.
  auto handler = PrepareHandler(true, project, d->Query());
  if (!handler.ok()) {
    LogPrepareFailure(handler.error(), d->Query(), true, project);
    return FieldFail(handler.error(), "准备处理程序出错:");
  }
  if ((*handler)->IsBlank())
    return Error::New400(kCodeFieldCreate, "所属数据集为空时不能创建或修改自定义字段");
  auto out = (*handler)->StandardPreview(*fields, dataset::MinPaging());
  // Logged before the status is checked, so the statement of a failed test can be found in the log
  // too.
  log::Debug(LogCtx(project), "验证自定义字段: {}", out.sql);
  if (!out.status.ok()) return FieldFail(out.status.error(), "验证字段配置出错:");
  // The temporary field never got an ID, so requiring an empty ID as well as the name keeps a
  // stored field that happens to have the same name from being taken for it.
  for (auto& f : out.fields) {
    if (f.ID.empty() && f.Name == probe.Name) {
      v.described = std::move(f);
      return v;
    }
  }
  return Error::New400(kCodeFieldCreate, "验证字段配置出错:查询结果中没有自定义字段的列");
}

// Checks the two required texts, validates the expression with a query, and only then stores the
// field. A failure at any of these steps returns before the operation log is written.
Result<DatasetField> BiBe::CreateCustomField(const Ctx& ctx, const oplog::OperationTrace& trace,
                                             dataset::FieldCreateReq req) {
  if (req.Name.empty())
    return Error::NewWithField(400, kCodeFieldEmpty, "name", RequestData(req), "字段为空");
  if (req.Expression.empty()) {
    return Error::NewWithField(400, kCodeFieldEmpty, "expression", RequestData(req), "字段为空");
  }
  DS_ASSIGN_OR_RETURN(FieldValidation v,
                      PreSaveFieldValidation(ctx, req.ProjectId, req.TableId, req.Expression));
  // The count covers original and computed fields alike. A dataset with 12 original columns gives
  // its first computed field index 10013 and, with that one stored, the next 10014.
  const int64_t col = kCalculatedColBase + static_cast<int64_t>(v.field_count);
  DatasetField f;
  f.Calculated = true;
  f.Checked = true;
  f.ProjectId = req.ProjectId;
  f.TableId = req.TableId;
  f.IsMeasure = req.IsMeasure;
  f.Name = req.Name;
  f.BiType = req.BiType;
  f.Style = req.Style;
  // For a computed field OriginalName holds the expression itself, not a column name. The types
  // and size below come from the test query, while BiType is what the user asked for.
  f.OriginalName = req.Expression;
  f.OriginalType = v.described.OriginalType;
  f.OriginalBIType = v.described.OriginalBIType;
  f.Size = v.described.Size;
  f.BiTypeFmt = v.described.BiTypeFmt;
  f.ColIndex = col;
  // A requested position is taken as it is, even when another field has it.
  f.UserColIdx = req.ColIndex != 0 ? req.ColIndex : col;
  DS_ASSIGN_OR_RETURN(DatasetField created, deps_.fields->CreateCustomField(ctx, std::move(f)));
  deps_.oplog->FireLog("自定义字段增加", "DF_CREATE_LOG",
                       {"datasetId", req.TableId, "fieldName", req.Name, "biType", created.BiType}, trace);
  return created;
}

Result<DatasetField> BiBe::UpdateCustomField(const Ctx& ctx, const oplog::OperationTrace& trace,
                                             dataset::FieldUpdateReq req) {
  // Collects the changed properties as a map for the store. The expression is added separately
  // under originalName, so a request that changes nothing else still counts as a change.
  nlohmann::ordered_json changes = req.ToMap();
  if (!req.Expression.empty()) changes["originalName"] = req.Expression;
  if (changes.empty() || req.FieldId.empty()) return DatasetField{};
  // The test query runs only when the expression changes; a rename or a new style is stored
  // without touching the source.
  if (!req.Expression.empty()) {
    DS_ASSIGN_OR_RETURN(FieldValidation v,
                        PreSaveFieldValidation(ctx, req.ProjectId, req.TableId, req.Expression));
    // A new expression can yield another type, so the derived columns are replaced together with
    // it. The type is converted to its stored form because this map goes to the store as plain
    // values.
    changes["originalBiType"] = model::BITypeToStored(v.described.OriginalBIType);
    changes["originalType"] = v.described.OriginalType;
    changes["biTypeFmt"] = v.described.BiTypeFmt;
    changes["size"] = v.described.Size;
  }
  DS_ASSIGN_OR_RETURN(DatasetField changed,
                      deps_.fields->EditCustomField(ctx, req.ProjectId, req.FieldId, std::move(changes)));
  // The list of the dataset in the path too: the stored field may name another one.
  deps_.fields->DropCache(req.ProjectId, req.TableId);
  deps_.oplog->FireLog("自定义字段修改", "DF_UPDATE_LOG",
                       {"datasetId", req.TableId, "fieldName", req.Name, "id", req.FieldId}, trace);
  return changed;
}

Result<DatasetField> BiBe::DeleteCustomField(const Ctx& ctx, const std::string& project,
                                             const oplog::OperationTrace& trace,
                                             const std::string& dataset_id, const std::string& field_id) {
  DS_ASSIGN_OR_RETURN(DatasetField deleted, deps_.fields->DelCustomField(ctx, project, dataset_id, field_id));
  deps_.oplog->FireLog("自定义字段删除", "DF_DELETE_LOG", {"datasetId", dataset_id, "id", field_id}, trace);
  return deleted;
}

Result<int64_t> BiBe::UpdateBatchFields(const Ctx& ctx, const oplog::OperationTrace& trace,
                                        const dataset::FieldBatchUpdateReq& req) {
  // The entry below records the count the store reports and is written even when that count is
  // zero; only a failed update skips it.
  DS_ASSIGN_OR_RETURN(int64_t count, deps_.fields->BatchUpdateFieldsTx(ctx, req));
  deps_.oplog->FireLog("数据集字段批量更新", "DF_UPDATEMANY_LOG", {"count", count, "datasetId", req.TableId},
                       trace);
  return count;
}

// Reads the source's current columns, pairs them with the stored ones by original name, and resets
// the stored columns to the merged list. Computed fields are set aside and rejoin only the answer.
Result<std::vector<DatasetField>> BiBe::ReloadFields(const Ctx& ctx, const oplog::OperationTrace& trace,
                                                     const dataset::FieldsReloadReq& req) {
  DS_ASSIGN_OR_RETURN(auto infos, QueryDsInfo(ctx, req.ProjectId, {req.TableId}));
  // QueryDsInfo drops unknown ids instead of failing, so an empty list is how a missing dataset
  // shows up here.
  if (infos.empty()) return Error::New400(kCodeDatasetMissing, "被重载字段的数据集不存在:" + req.TableId);
  FullDsInfo& d = infos.front();
  auto handler = PrepareHandler(false, req.ProjectId, d.Query());
  if (!handler.ok()) {
    LogPrepareFailure(handler.error(), d.Query(), false, req.ProjectId);
    return handler.error();
  }
  if ((*handler)->IsBlank()) return ConfigEmpty();
  // Only the columns of this preview are used; its rows are discarded.
  auto live = (*handler)->LivePreview(PreviewPaging());
  if (!live.status.ok()) return live.status.error();

  std::vector<DatasetField> stored = d.Fields;
  // Sorting has to come before by_name is filled: the map keeps pointers into this vector, and its
  // queues take over this order. The vector must not be changed after that.
  std::stable_sort(stored.begin(), stored.end(), [](const DatasetField& a, const DatasetField& b) {
    return a.ColIndex != b.ColIndex ? a.ColIndex < b.ColIndex : a.UserColIdx < b.UserColIdx;
  });
  std::vector<DatasetField> computed;
  // Stored columns by original name, in column order: a name the source returns twice matches the
  // stored columns of that name one after the other.
  std::map<std::string, std::deque<const DatasetField*>> by_name;
  for (const auto& f : stored) {
    if (f.Calculated) {
      computed.push_back(f);
    } else {
      by_name[f.OriginalName].push_back(&f);
    }
  }
  const dataset::Time now = Now();
  std::vector<DatasetField> columns = std::move(live.fields);
  for (auto& c : columns) {
    c.ProjectId = req.ProjectId;
    c.TableId = req.TableId;
    auto it = by_name.find(c.OriginalName);
    // No stored column of that name is left, so this one is new and keeps the name, type and
    // settings the preview gave it. If one stored amt exists and the source returns amt twice, the
    // first takes the stored ID and the second gets a fresh one.
    if (it == by_name.end() || it->second.empty()) {
      c.ID = dataset::NewUuid();
      c.CreatedAt = now;
      c.UpdatedAt = now;
      continue;
    }
    // The reference stays valid after pop_front, because the queue holds only pointers and the
    // field itself lives in `stored`.
    const DatasetField& old = *it->second.front();
    it->second.pop_front();
    // Keeping the ID lets whatever refers to the field by ID still find it. The original type,
    // size and column index are not copied, so they follow the source.
    c.ID = old.ID;
    c.CreatedAt = old.CreatedAt;
    c.UpdatedAt = old.UpdatedAt;
    c.BiType = old.BiType;
    c.IsMeasure = old.IsMeasure;
    c.Checked = old.Checked;
    c.UserColIdx = old.UserColIdx;
    c.Style = old.Style;
    // A name the user chose is kept; an untouched one follows the namer.
    if (old.Name != old.OriginalName) c.Name = old.Name;
  }
  // A stored column the source no longer returns was never matched and is therefore not in this
  // list.
  DS_ASSIGN_OR_RETURN(std::vector<DatasetField> out,
                      deps_.fields->ResetFieldsTx(ctx, req.ProjectId, req.TableId, std::move(columns)));
  // Added after the reset so that the answer and currentCols include computed fields, as prevCols
  // already does.
  for (auto& f : computed) out.push_back(std::move(f));
  deps_.oplog->FireLog("数据集字段重载", "DF_RELOADALL_LOG",
                       {"datasetId", req.TableId, "prevCols", d.Fields.size(), "currentCols", out.size()},
                       trace);
  return out;
}

Result<DataPreview> BiBe::DatasetPreview(const Ctx& ctx, const std::string& project, const std::string& id,
                                         bool fresh) {
  // Taken before the reads below: a change arriving between them and a later epoch would go
  // unnoticed, and a result built from the old records could be kept as current.
  const std::uint64_t epoch = PreviewEpoch();
  DS_ASSIGN_OR_RETURN(DatasetTable d, deps_.datasets->FindDatasetById(ctx, project, id));
  DS_ASSIGN_OR_RETURN(auto fields, deps_.fields->FindDSFieldsByDsIds(ctx, project, {id}));
  // Runs on every call, even when the rows then come from a kept result, so a configuration that
  // can't be prepared or is blank is reported either way.
  auto handler = PrepareHandler(false, project, d.Query());
  if (!handler.ok()) {
    LogPrepareFailure(handler.error(), d.Query(), false, project);
    return handler.error();
  }
  if ((*handler)->IsBlank()) return ConfigEmpty();
  // The lambda borrows the handler and fields by reference, so it must finish before this method
  // returns. The "dataset" prefix keeps these keys apart from those of other shared previews in
  // the same project.
  auto p = SharePreview(ctx, project, "dataset\x1f" + id, epoch, fresh, [&]() -> Result<DataPreview> {
    auto out = (*handler)->StandardPreview(fields, PreviewPaging());
    if (!out.status.ok()) return out.status.error();
    DataPreview made;
    made.Data = RowsJson(std::move(out.rows));
    made.Fields = std::move(out.fields);
    made.IsDefault = true;
    if (deps_.sources->sql_debug()) {
      made.SQL = std::move(out.sql);
      made.Args = std::move(out.args);
    }
    return made;
  });
  if (!p.ok()) return p.error();
  // Reached for kept and shared results as well as fresh ones, but not after an error.
  AfterPreview(d);
  return p;
}

std::uint64_t BiBe::PreviewEpoch() const {
  // Without a result cache the value has no meaning; SharePreview then ignores it and runs each
  // preview directly.
  return deps_.results ? deps_.results->Epoch() : 0;
}

Result<DataPreview> BiBe::SharePreview(const Ctx& ctx, const std::string& project, const std::string& key,
                                       std::uint64_t epoch, bool fresh,
                                       const std::function<Result<DataPreview>()>& make) {
  if (!deps_.results) return make();
  cache::ResultCache::Read read;
  // Including the project keeps equal keys of two projects apart. The cache holds untyped data
  // that is cast back to DataPreview below, so nothing of another type may be stored under this
  // prefix.
  read.key = "preview\x1f" + project + "\x1f" + key;
  // Ties the entry to the project, so that dropping this tag removes the project's kept previews
  // together.
  read.tags = {cache::PreviewTag(project)};
  read.epoch = epoch;
  read.ttl = deps_.preview_lifetime;
  read.fresh = fresh;
  read.deadline = ctx;
  auto outcome = deps_.results->Get(read, [&]() -> Result<cache::ResultCache::Value> {
    DS_ASSIGN_OR_RETURN(DataPreview made, make());
    auto shared = std::make_shared<const DataPreview>(std::move(made));
    std::size_t bytes = 0;
    // The size matters only for results that are kept, so walking the rows is skipped when there
    // is no lifetime. Only row data is counted, not the fields or the SQL.
    if (read.ttl.count() > 0) {
      for (const auto& row : shared->Data) bytes += cache::JsonBytes(row);
    }
    return cache::ResultCache::Value{shared, bytes};
  });
  if (!outcome.value.ok()) return outcome.value.error();
  // Each caller gets its own copy: the shared one stays as it is.
  DataPreview out = *static_cast<const DataPreview*>(outcome.value->data.get());
  // Tells the reader whether the answer was a kept one and how old it is; with no lifetime
  // configured the mark is left unset.
  if (read.ttl.count() > 0) {
    out.Kept = dataset::KeptAnswer{outcome.source == cache::ResultCache::Source::kHit, outcome.age.count()};
  }
  return out;
}

void BiBe::AfterPreview(const DatasetTable& d) {
  // Copied because the background tasks below can run after `d` is gone. They also hold the store
  // through its shared pointer instead of using this object.
  const std::string project = d.ProjectId;
  const std::string id = d.ID;
  if (!d.Corrupt.empty()) {
    log::Info(LogCtx(project), "预览成功后异步修正损坏状态: dsId={}", id);
    // The callback drops the cached record, which would otherwise still carry the damage mark.
    deps_.sources->ClearCorruptAsync(
        dataset::kDatasetTable, id, project,
        [datasets = deps_.datasets, project, id] { datasets->DropCache(project, id); });
  }
  if (d.DataSourceID == kBuiltinDataSourceId && d.Mode != model::SYNC_Cron) {
    // Built-in datasets always read the synchronised copy; older records were stored as direct.
    const bool queued = deps_.background->Post([datasets = deps_.datasets, project, id] {
      log::Info(LogCtx(project), "【遗留】将内置数据集的连接方式修正为cron: dataset={}", id);
      // Uses a time limit of its own, since the request that asked for the preview may be over by
      // the time this runs.
      auto n = datasets->UpdateFields(Ctx::WithTimeout(kBackgroundTimeout), project, id,
                                      {{"syncMode", static_cast<int64_t>(model::SYNC_Cron)}});
      if (!n.ok()) log::Warn(LogCtx(project), "修正内置数据集连接方式失败[{}]: {}", id, n.error().Text());
      // A read between the store's own drop and the change may have cached the old mode again.
      datasets->DropCache(project, id);
    });
    // A full queue loses only this attempt: the stored mode is unchanged, so a later preview that
    // reads it posts the fix again.
    if (!queued) log::Warn(LogCtx(project), "修正内置数据集连接方式失败[{}]: 后台任务过多", id);
  }
}

// Runs the unsaved configuration on its own source every time, without SharePreview, and has no
// stored record for AfterPreview to correct.
Result<DataPreview> BiBe::DatasetLivePreview(const Ctx&, const dataset::PreviewReq& req) {
  DS_ASSIGN_OR_RETURN(auto handler, PrepareHandler(true, req.ProjectId, req));
  if (handler->IsBlank()) return ConfigEmpty();
  // The sign is tested before the cast, as a negative limit would turn into a huge unsigned
  // number. A limit of -5 becomes 0 and so gets the standard number of rows.
  const std::size_t asked = req.Limit > 0 ? static_cast<std::size_t>(req.Limit) : 0;
  auto out = handler->LivePreview(PreviewPaging(asked));
  if (!out.status.ok()) return out.status.error();
  DataPreview p;
  p.Data = RowsJson(std::move(out.rows));
  p.Fields = std::move(out.fields);
  // The statement and its arguments are included only when SQL debugging is on; otherwise the
  // caller gets just data and fields.
  if (deps_.sources->sql_debug()) {
    p.SQL = std::move(out.sql);
    p.Args = std::move(out.args);
  }
  return p;
}

}  // namespace ds::bi
