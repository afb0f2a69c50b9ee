#include "bi/bibe.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "bi/bibe_log.h"
#include "bi/codes.h"
#include "common/log.h"
#include "dataset/json_util.h"

namespace ds::bi {
namespace {

using dataset::kBuiltinDataSourceId;
using dataset::Lower;

using internal::LogCtx;

constexpr const char* kModule = "数据集";

// Handler preparation has no request deadline of its own: the union closure reads the metadata
// database under this one.
constexpr auto kPrepareTimeout = std::chrono::seconds(30);

// "数据集类型未知" with the type the caller sent when it is short printable ASCII (every known kind is):
// a long or binary text is not echoed into the answer and the log.
std::string UnknownTypeText(const std::string& type) {
  const bool showable = type.size() <= 20 && std::all_of(type.begin(), type.end(), [](unsigned char c) {
                          return c >= 0x20 && c < 0x7f;
                        });
  return showable ? "数据集类型未知: " + type : std::string("数据集类型未知");
}

// A name longer than its column: refused before anything is stored, on every metadata database alike
// (PostgreSQL and MySQL would fail the statement, SQLite would keep it).
Error NameTooLongError() {
  return Error::New400(kCodeDatasetInvalid,
                       fmt::format("数据集名称过长: 最多{}个字符", dataset::kNameMaxChars));
}

}  // namespace

namespace internal {

log::Context LogCtx(const std::string& project) {
  log::Context c;
  c.module = kModule;
  c.project_id = project;
  return c;
}

}  // namespace internal

void LogPrepareFailure(const Error& e, const DataQueryConfig& config, bool must_original,
                       const std::string& project) {
  nlohmann::json shown = config;
  log::Warn(LogCtx(project), "handler准备失败: msg={}, config={}, b={}, p={}", e.Text(), shown.dump(),
            must_original, project);
}

BiBe::BiBe(BiBeDeps deps) : deps_(std::move(deps)) {
  // One thread: the chores are single row updates that may wait for the metadata database.
  if (!deps_.background)
    deps_.background = std::make_shared<WorkQueue>(WorkQueueOptions{"bi previews", 1, 1000});
  if (deps_.preview_max_rows == 0) deps_.preview_max_rows = kPreviewRows;
  if (deps_.table_query_max_rows == 0) deps_.table_query_max_rows = kTableQueryRows;
}

CommonSource SameSourceDatasets(const std::vector<FullDsInfo>& datasets) {
  CommonSource c;
  for (const auto& d : datasets) {
    const std::string kind = Lower(d.DatasetType);
    model::SyncMode mode;
    std::string source;
    if (kind == "union") continue;
    if (kind == "sql" || kind == "table") {
      mode = d.Mode;
      source = d.DataSourceID;
    } else if (kind == "builtin") {
      mode = model::SYNC_Cron;
      source = kBuiltinDataSourceId;
    } else {
      return {};
    }
    if (c.mode == model::SYNC_Illegal) {
      c.mode = mode;
      c.data_source_id = source;
      c.kind = kind;
      continue;
    }
    if (mode != c.mode) return {};
    if (c.mode == model::SYNC_Direct && source != c.data_source_id) return {};
  }
  c.found = c.mode != model::SYNC_Illegal;
  if (!c.found) return {};
  return c;
}

std::shared_ptr<const provider::FieldNamer> BiBe::NewFieldNamer(
    const std::string& project, const std::optional<dataset::BuiltinConfig>& config) {
  return provider::NewInteralApiNamer(deps_.platform.get(), project, config);
}

Result<std::vector<FullDsInfo>> BiBe::QueryDsInfo(const Ctx& ctx, const std::string& project,
                                                  const std::vector<std::string>& ids) {
  DS_ASSIGN_OR_RETURN(auto found, deps_.datasets->FindDatasetByIds(ctx, project, ids));
  std::vector<std::string> found_ids;
  for (const auto& d : found) found_ids.push_back(d.ID);
  std::vector<DatasetField> fields;
  if (!found_ids.empty()) {
    DS_ASSIGN_OR_RETURN(fields, deps_.fields->FindDSFieldsByDsIds(ctx, project, found_ids));
  }
  std::vector<FullDsInfo> out;
  for (auto& d : found) {
    FullDsInfo info;
    static_cast<DatasetTable&>(info) = std::move(d);
    for (const auto& f : fields)
      if (f.TableId == info.ID) info.Fields.push_back(f);
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<FullDsInfo>> BiBe::FullDsInfoByIds(const Ctx& ctx, const std::string& project,
                                                      const std::vector<std::string>& ids) {
  if (ids.empty()) return Error::Plain("数据集id列表为空");
  DS_ASSIGN_OR_RETURN(auto relations, deps_.relations->FindRelations(ctx, project));
  std::multimap<std::string, std::string> deps_of;  // targetDs -> dependency
  for (const auto& r : relations) deps_of.emplace(r.TargetDs, r.Dependency);
  std::set<std::string> closure;
  // Iterative depth-first visit; a dataset already in the set is not visited again (cycles end).
  std::vector<std::string> stack(ids.rbegin(), ids.rend());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!closure.insert(id).second) continue;
    auto [b, e] = deps_of.equal_range(id);
    for (auto it = b; it != e; ++it) stack.push_back(it->second);
  }
  return QueryDsInfo(ctx, project, std::vector<std::string>(closure.begin(), closure.end()));
}

Result<std::unique_ptr<provider::DsHandler>> BiBe::PrepareHandler(bool must_original,
                                                                  const std::string& project,
                                                                  DataQueryConfig config) {
  // An "api" configuration has nothing a task could be built from, so it would pass as an empty one
  // and be stored as a dataset nothing can query: it is refused first.
  if (Lower(config.DatasetType) == "api") return Error::Plain("api数据集暂不支持");
  if (config.IsEmpty())
    return std::unique_ptr<provider::DsHandler>(std::make_unique<provider::BlankProvider>());
  if (config.ViewName.empty()) config.ViewName = dataset::RandomViewName();
  std::string kind = Lower(config.DatasetType);
  std::string source = config.DataSourceID;
  model::SyncMode mode = config.Mode;
  std::vector<FullDsInfo> infos;
  if (kind == "union") {
    const auto ctx = Ctx::WithTimeout(kPrepareTimeout);
    DS_ASSIGN_OR_RETURN(infos, FullDsInfoByIds(ctx, project, config.Config.Union->Depends()));
    if (infos.empty()) return Error::Plain("关联数据集依赖的数据集不存在");
    CommonSource common = SameSourceDatasets(infos);
    if (!common.found) return Error::New400(kCodeUnionSources, "");
    kind = common.kind;
    source = common.data_source_id;
    mode = common.mode;
  }
  if (kind == "api") return Error::Plain("api数据集暂不支持");
  const bool use_builtin = !must_original && mode != model::SYNC_Direct;
  // LoadUpConn answers the pooled built-in connection in exactly these cases.
  const bool on_builtin = use_builtin || source == kBuiltinDataSourceId;
  DS_ASSIGN_OR_RETURN(datasource::Connection conn, deps_.sources->LoadUpConn(project, source, use_builtin));
  if (!must_original && config.Mode == model::SYNC_Cron && config.DataSourceID != kBuiltinDataSourceId) {
    return Error::Plain("暂不支持定时同步");
  }
  const DBType type = conn.Type();
  if (!IsSQL(type)) {
    const std::string name(ToString(type));
    return Error::New(400, kCodeDbUnsupported, {{"dbtype", name}}, fmt::format("{} 数据库不支持此操作", name))
        .WithOwnMessage();
  }
  if (kind != "builtin" && kind != "table" && kind != "sql") {
    return Error::Plain(fmt::format("数据集类型错误: 输入类型={}, 底层类型={}", config.DatasetType, kind));
  }
  bool confined = true;
  if (on_builtin) {
    DS_ASSIGN_OR_RETURN(conn, BuiltinConnection(project, config, infos, std::move(conn), confined));
  } else if (kind == "builtin") {
    // Each project's platform tables live in a schema named after the project.
    conn.config.schema = project;
  }
  DS_ASSIGN_OR_RETURN(
      auto p, provider::NewStandardProvider(NewFieldNamer(project, config.Config.Builtin), std::move(infos),
                                            conn, config.Task(), deps_.translator));
  if (!confined) p->RefuseComputedFields(datasource::BuiltinRawSQLRefused("计算字段属于自定义SQL"));
  p->SetReadLimits(deps_.read_limits);
  return std::unique_ptr<provider::DsHandler>(std::move(p));
}

Result<datasource::Connection> BiBe::BuiltinConnection(const std::string& project,
                                                       const DataQueryConfig& config,
                                                       const std::vector<FullDsInfo>& infos,
                                                       datasource::Connection shared, bool& confined) {
  // What the statement will read: the configuration itself, or every dataset a union is built from.
  std::vector<const dataset::ProviderTask*> tasks;
  if (Lower(config.DatasetType) == "union") {
    for (const auto& info : infos) tasks.push_back(&info);
  } else {
    tasks.push_back(&config);
  }
  bool raw = false;
  for (const dataset::ProviderTask* t : tasks) {
    const std::string k = Lower(t->DatasetType);
    if (k == "sql") {
      raw = true;
    } else if (k == "table") {
      DS_RETURN_IF_ERROR(datasource::CheckBuiltinTable(t->Config.Table, false));
    } else if (k == "builtin") {
      const auto& b = t->Config.Builtin;
      DS_RETURN_IF_ERROR(
          datasource::CheckBuiltinTable(b ? b->Identifier : std::string(), b && b->TableType == "builtin"));
    }
  }
  confined = false;
  if (!deps_.builtin) {
    if (raw) return datasource::BuiltinRawSQLRefused("未开启");
    shared.config.schema = project;
    shared.cancel = nullptr;
    return shared;
  }
  // With the setting on, the service's own statements also run confined when they can, so that
  // computed fields work on them too; a project the metadata account cannot confine still reads its
  // checked tables through the shared connection.
  if (raw || deps_.builtin->raw_sql()) {
    auto scoped = deps_.builtin->ForProject(shared, project, true);
    if (scoped.ok()) {
      confined = true;
      return scoped;
    }
    if (raw) return scoped.error();
  }
  return deps_.builtin->ForProject(shared, project, false);
}

Result<DatasetTable> BiBe::SaveDataset(const Ctx& ctx, const oplog::OperationTrace& trace,
                                       DbDatasetCreateReq req) {
  const auto& builtin = req.Config.Builtin;
  if (req.DataSourceId == kBuiltinDataSourceId && builtin && !builtin->Identifier.empty() &&
      builtin->InvalidBuiltin()) {
    return Error::New400(kCodeDatasetInvalid, "不合规的内置数据集:" + builtin->Identifier);
  }
  if (req.Name.empty()) return Error::New400(kCodeDatasetInvalid, "数据集名称为空");
  if (dataset::NameTooLong(req.Name)) return NameTooLongError();
  // A kind nothing can query would be stored as an empty dataset; "api" has its own answer below.
  if (!req.DatasetType.empty() && !dataset::ValidDatasetType(req.DatasetType) &&
      Lower(req.DatasetType) != "api") {
    return Error::New400(kCodeDatasetInvalid, UnknownTypeText(req.DatasetType));
  }
  DatasetTable d = req.ToDatasetTable();
  d.ProjectId = req.ProjectId;
  DS_ASSIGN_OR_RETURN(auto handler, PrepareHandler(true, req.ProjectId, d.Query()));
  std::vector<std::string> depends;
  if (Lower(d.DatasetType) == "union" && !handler->IsBlank()) {
    depends = d.Config.Union->Depends();
    if (d.Mode == model::SYNC_Illegal || d.DataSourceID.empty()) {
      auto info = handler->UnionInfo();
      if (info.found) {
        d.Mode = info.mode;
        d.DataSourceID = info.data_source_id;
      } else {
        log::Warn(LogCtx(req.ProjectId),
                  "无法确定关联数据集连接模式和数据源ID: id={}, mode={}, datasource={}", req.Id,
                  static_cast<int>(info.mode), info.data_source_id);
      }
    }
  }
  DS_ASSIGN_OR_RETURN(DatasetTable created,
                      deps_.datasets->CreateDatasetTx(ctx, std::move(d), *handler, depends));
  deps_.oplog->FireLog("数据集增加", "DST_CREATE_LOG", {"type", req.DatasetType, "name", req.Name}, trace);
  return created;
}

Result<DatasetTable> BiBe::ReplaceQueryConfig(const Ctx& ctx, DatasetEditReq& req) {
  auto& q = *req.Query;
  if (q.DataSourceID == kBuiltinDataSourceId) q.Mode = model::SYNC_Cron;
  auto handler = PrepareHandler(true, req.ProjectId, q);
  if (!handler.ok()) {
    LogPrepareFailure(handler.error(), q, true, req.ProjectId);
    return handler.error();
  }
  if ((*handler)->IsBlank()) return Error::New400(kCodeDatasetInvalid, "修改数据查询配置时使用了空配置");
  std::vector<std::string> depends;
  if (Lower(q.DatasetType) == "union") {
    depends = q.Config.Union->Depends();
    if (q.DataSourceID.empty() || q.Mode == model::SYNC_Illegal) {
      auto info = (*handler)->UnionInfo();
      if (info.found) {
        q.Mode = info.mode;
        q.DataSourceID = info.data_source_id;
      } else {
        log::Warn(LogCtx(req.ProjectId),
                  "无法确定关联数据集连接模式和数据源ID: id={}, mode={}, datasource={}", req.DatasetId,
                  static_cast<int>(info.mode), info.data_source_id);
      }
    }
  }
  return deps_.datasets->EditDatasetTx(ctx, req.ProjectId, req, **handler, depends);
}

Result<DatasetTable> BiBe::EditDataset(const Ctx& ctx, const oplog::OperationTrace& trace,
                                       DatasetEditReq req) {
  DS_ASSIGN_OR_RETURN(DatasetTable stored,
                      deps_.datasets->FindDatasetById(ctx, req.ProjectId, req.DatasetId));
  if (stored.ID != req.DatasetId) return Error::Plain("被修改的数据集不存在:" + req.DatasetId);
  if (req.Query && req.Query->Mode == model::SYNC_Cron && stored.DataSourceID != kBuiltinDataSourceId) {
    return Error::Plain("暂不支持定时同步");
  }
  if (dataset::NameTooLong(req.Name)) return NameTooLongError();
  req.OriginalName = stored.Name;
  req.OriginalCatalog = stored.Catalog.id;
  const bool changed = req.Query && (req.Query->DataSourceID != stored.DataSourceID ||
                                     !req.Query->Task().SameAs(stored.Task()));
  Result<DatasetTable> out = Error::Plain("");
  if (changed) {
    if (req.Query->DataSourceID.empty() && !stored.DataSourceID.empty()) {
      req.Query->DataSourceID = stored.DataSourceID;
    }
    // The view name never changes: the new query is built under the stored one.
    req.Query->ViewName = stored.ViewName;
    out = ReplaceQueryConfig(ctx, req);
  } else {
    out = deps_.datasets->EditDatasetInfo(ctx, req.ProjectId, req);
  }
  if (!out.ok()) return out.error();
  deps_.oplog->FireLog("数据集修改", "DST_UPDATE_LOG",
                       {"name", out->Name, "id", req.DatasetId, "type", out->DatasetType}, trace);
  return out;
}

Result<DatasetTable> BiBe::DeleteDatasetTable(const Ctx& ctx, const oplog::OperationTrace& trace,
                                              const std::string& project, const std::string& id) {
  DS_ASSIGN_OR_RETURN(DatasetTable deleted, deps_.datasets->DelDatasetTx(ctx, project, id));
  deps_.oplog->FireLog("数据集删除", "DST_DELETE_LOG",
                       {"name", deleted.Name, "id", id, "type", deleted.DatasetType}, trace);
  if (deleted.Mode == model::SYNC_Cron) {
    // The synchronised copy in the built-in source is filled outside this service; nothing is
    // removed here, the line records that the copy is left behind.
    // Written through the logger at once rather than by a thread per deletion.
    log::Info("删除缓存中的表");
  }
  return deleted;
}

Status BiBe::DumpDataset(const Ctx& ctx, const std::string& project, DatasetTable table,
                         std::vector<DatasetField> fields) {
  if (!dataset::ValidDatasetType(table.DatasetType)) {
    return Error::Plain(UnknownTypeText(table.DatasetType));
  }
  if (dataset::NameTooLong(table.Name)) return NameTooLongError();
  table.ProjectId = project;
  table.Corrupt = "migrate";
  // The final id first, so that the fields point at it even when the record came without one.
  table.BeforeCreate();
  for (auto& f : fields) {
    f.ProjectId = project;
    f.TableId = table.ID;
  }
  std::vector<std::string> depends;
  if (table.DatasetType == "union" && table.Config.Union) depends = table.Config.Union->Depends();
  provider::BlankProvider blank;
  DS_ASSIGN_OR_RETURN(auto created, deps_.datasets->CreateDatasetTx(ctx, std::move(table), blank, depends));
  (void)created;
  for (auto& f : fields) {
    DS_ASSIGN_OR_RETURN(auto stored, deps_.fields->CreateCustomField(ctx, std::move(f)));
    (void)stored;
  }
  return Ok();
}

Result<std::vector<DatasetTable>> BiBe::QueryDatasets(const Ctx& ctx, const std::string& project,
                                                      const nlohmann::json& filter) {
  std::vector<DatasetTable> out;
  DS_RETURN_IF_ERROR(deps_.datasets->FindDatasets(ctx, project, out, filter));
  return out;
}

Result<DatasetTable> BiBe::FindDatasetById(const Ctx& ctx, const std::string& project,
                                           const std::string& id) {
  return deps_.datasets->FindDatasetById(ctx, project, id);
}

}  // namespace ds::bi
