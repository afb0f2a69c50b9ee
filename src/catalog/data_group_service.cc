/*
 * Creates, reads, changes and deletes data groups, with the path chosen by type: the rows of
 * "http" groups are written here through db_, while "db" groups are saved and deleted through
 * sources_. Lookups by id go through GetEntry, which caches a row together with its parsed schema;
 * Query and DeleteMany read the database directly. Writes check the input first, seal the secrets
 * of http groups, write, and only then drop or refresh the cached entry. A failed save or update
 * passes through WriteResult, so that a name taken meanwhile gets the same answer as CheckName
 * gives.
 */
#include "catalog/data_group_service.h"

#include "catalog/codes.h"
#include "catalog/create_time.h"
#include "catalog/detail/parsed_row.h"
#include "catalog/errors.h"
#include "catalog/group_codec.h"
#include "catalog/object_id.h"
#include "catalog/request_setting_check.h"
#include "catalog/secrets.h"
#include "catalog/stored_secrets.h"
#include "common/errors.h"
#include "common/log.h"

namespace ds::catalog {
namespace {

using GroupEntry = detail::ParsedRow<DataGroup, DataGroupSchema>;

// The result type matters beyond this function: GetEntry stores it in a std::any and casts it back
// to exactly this pointer type.
std::shared_ptr<const GroupEntry> CacheEntry(DataGroup row) {
  return detail::MakeParsedRow<DataGroup, DataGroupSchema>(std::move(row), GroupFromEntity);
}

log::Context LogCtx(const std::string& project) {
  log::Context c;
  c.module = "分组管理";
  c.project_id = project;
  return c;
}

// Converts by way of the schema's JSON form. The id and the project are set afterwards, so they
// come from the arguments whatever the JSON held.
Result<DataSourceUpsertReq> ToUpsertReq(const DataGroupSchema& g, const std::string& project) {
  nlohmann::json j = g;
  auto req = DataSourceUpsertReqFromJson(j);
  if (!req.ok()) return req.error();
  req->id = g.id;
  req->project_id = project;
  return req;
}

}  // namespace

// Rewrites the filter in place, from the text clients send to the text the database compares with.
// Only strings inside an operator object are touched, as in {"createTime": {"$gt": "2024-01-02
// 03:04:05"}}; a bare value or a list passes unchanged. On false, operators visited earlier may
// already be rewritten, so the filter should not be used.
bool NormalizeCreateTimeFilter(nlohmann::json& filter) {
  if (!filter.is_object()) return true;
  auto it = filter.find("createTime");
  if (it == filter.end() || !it->is_object()) return true;
  for (auto& [op, value] : it->items()) {
    if (!value.is_string()) continue;
    auto t = ParseLocalDateTime(value.get<std::string>());
    if (!t) return false;
    value = metadb::FormatLocalTime(ToTime(*t));
  }
  return true;
}

DataGroupService::DataGroupService(std::shared_ptr<metadb::Client> db,
                                   std::shared_ptr<cache::LocalCache> cache,
                                   std::shared_ptr<DataSourcePort> sources,
                                   std::shared_ptr<TokenCache> tokens,
                                   std::shared_ptr<oplog::OperationLogger> oplog,
                                   std::shared_ptr<const secrets::KeyRing> keys)
    : db_(std::move(db)),
      cache_(std::move(cache)),
      sources_(std::move(sources)),
      tokens_(std::move(tokens)),
      oplog_(std::move(oplog)),
      keys_(std::move(keys)) {}

namespace {
const UniqueText& NameRule() {
  // Static because WriteResult passes the rule's address on; it is built on first use, not at
  // program start.
  static const UniqueText kName{DataGroupTable(), "name",         kCodeGroupNameBlank,
                                "名称为空",       kCodeNameTaken, "名称重复"};
  return kName;
}
}  // namespace

Status DataGroupService::CheckName(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                                   const std::string& name) {
  return CheckUniqueText(*db_, ctx, project, NameRule(), id, name);
}

// The check above cannot see a concurrent request that writes the same name; the unique key on
// `name` refuses the later write, which is then answered as the check would have.
Status DataGroupService::WriteResult(const metadb::Ctx& ctx, const std::string& project,
                                     const std::string& id, const std::string& name, Status written) {
  if (written.ok()) return written;
  return ExplainDuplicate(*db_, ctx, project, written.error(), id, {{&NameRule(), name}});
}

// For changes after which the stored row is not at hand in full. The tokens go too, since they may
// have been obtained with the group's former settings.
void DataGroupService::DropCaches(const std::string& project, const std::string& id) {
  cache_->Delete(cache::CacheKey(project, cache::kCategoryDataGroup, id));
  tokens_->Drop(project, id);
}

// The group is changed in place: the caller finds the final id in g, whether it was sent,
// generated or replaced.
Status DataGroupService::Create(const metadb::Ctx& ctx, const std::string& project, DataGroupSchema& g,
                                const oplog::OperationTrace& trace) {
  if (g.id.empty()) g.id = NewObjectId();
  if (g.type == "http") DS_RETURN_IF_ERROR(CheckStoredRequestSetting(g.setting));
  DS_RETURN_IF_ERROR(RefuseSealedSecrets(g.setting));
  DS_RETURN_IF_ERROR(CheckName(ctx, project, g.id, g.name));
  if (g.type == "db") {
    // A db group needs a UUID, so any other id is replaced here, even one the caller chose. This
    // has to come before the conversion, which copies the id into the request.
    if (!IsCanonicalUUID(g.id)) g.id = NewUUID();
    auto req = ToUpsertReq(g, project);
    if (!req.ok()) {
      return Plain400(kCodeGroupSourceConvert, "无法转化为DataSourceUpsertReq:" + req.error().Text());
    }
    // The masking works on a copy made for the log; SaveDatasource below still gets the request
    // with its real settings.
    nlohmann::json shown = *req;
    MaskDBSettings(shown);
    log::Info(LogCtx(project), "尝试创建数据库分组: req={}", shown.dump());
    DS_RETURN_IF_ERROR(WriteResult(ctx, project, g.id, g.name, sources_->SaveDatasource(ctx, *req)));
    // An earlier lookup of this id may have cached its absence, which would hide the new group.
    cache_->Delete(cache::CacheKey(project, cache::kCategoryDataGroup, g.id));
  } else if (g.type == "http") {
    DS_RETURN_IF_ERROR(CheckStoredRequestSetting(g.setting));
    // The caller keeps its clear form; the row and the cache hold the sealed one.
    DataGroupSchema stored = g;
    // Sealing is given the table and the id, and opening is given the same pair, so the id must be
    // final by now.
    DS_RETURN_IF_ERROR(SealForStorage(keys_.get(), stored.setting, kDataGroupTable, g.id));
    DS_ASSIGN_OR_RETURN(DataGroup row, GroupToEntity(stored));
    if (!row.create_time) row.create_time = std::chrono::system_clock::now();
    auto st = db_->Save(ctx, project, DataGroupTable(), DataGroupToRow(row));
    if (!st.ok()) return WriteResult(ctx, project, g.id, g.name, st.error());
    // Built before row is moved into the entry. The entry is set only after the save succeeded, so
    // a failed create leaves nothing in the cache.
    const auto key = cache::CacheKey(project, cache::kCategoryDataGroup, row.id);
    cache_->Set(key, CacheEntry(std::move(row)));
  } else {
    return Field400(kCodeGroupType, "type", "分组类型字段[" + g.type + "]无效");
  }
  oplog_->FireLog("数据接口分组增加", "DG_CREATE_LOG", {"type", g.type, "name", g.name}, trace);
  return Ok();
}

// Stops at the first group that fails and does not undo the earlier ones: if the second of three
// is refused, the first stays created and the third is not tried.
Result<int64_t> DataGroupService::CreateMany(const metadb::Ctx& ctx, const std::string& project,
                                             std::vector<DataGroupSchema>& gs,
                                             const oplog::OperationTrace& trace) {
  if (gs.empty()) return Plain400(kCodeGroupBatchEmpty, "请求数据为空");
  for (auto& g : gs) DS_RETURN_IF_ERROR(Create(ctx, project, g, trace));
  return static_cast<int64_t>(gs.size());
}

// A group that does not exist is not an error here: it gives an entry whose row has an empty id,
// and this absence is cached too. Callers that need the group must test the id, as Replace and
// Delete do.
Result<std::shared_ptr<const GroupEntry>> DataGroupService::GetEntry(const metadb::Ctx& ctx,
                                                                     const std::string& project,
                                                                     const std::string& id) {
  const auto key = cache::CacheKey(project, cache::kCategoryDataGroup, id);
  // A warm entry is answered without the single-flight table, whose lock only loads need.
  if (auto hit = cache_->GetAs<GroupEntry>(key)) return hit;
  auto v = cache_->Do(key, [&]() -> Result<std::any> {
    // Looked up again because another load may have finished between the miss above and the start
    // of this one.
    if (auto hit = cache_->Get(key)) return *hit;
    // Taken before the row is read. If the cache's epoch moves during the read, the row may
    // predate a change, and the conditional sets below are given this value to tell.
    const auto epoch = cache_->Epoch();
    auto row = db_->FindByID(ctx, project, DataGroupTable(), id);
    if (!row.ok()) return row.error();
    auto value = CacheEntry(*row ? DataGroupFromRow(**row) : DataGroup{});
    if (*row)
      cache_->SetIfUnchanged(key, value, epoch);
    else
      cache_->SetAbsentIfUnchanged(key, value, epoch);
    return std::any(value);
  });
  if (!v.ok()) return v.error();
  return std::any_cast<std::shared_ptr<const GroupEntry>>(v.value());
}

Result<std::shared_ptr<const DataGroup>> DataGroupService::GetRow(const metadb::Ctx& ctx,
                                                                  const std::string& project,
                                                                  const std::string& id) {
  DS_ASSIGN_OR_RETURN(auto entry, GetEntry(ctx, project, id));
  return detail::RowOf(entry);
}

bool DataGroupService::Cached(const std::string& project, const std::string& id) const {
  return cache_->Has(cache::CacheKey(project, cache::kCategoryDataGroup, id), kCachedMargin);
}

Result<DataGroupSchema> DataGroupService::Get(const metadb::Ctx& ctx, const std::string& project,
                                              const std::string& id) {
  DS_ASSIGN_OR_RETURN(auto entry, GetEntry(ctx, project, id));
  // Returns a copy, so the caller can change it, for example through OpenSecrets, without touching
  // the shared entry.
  return entry->schema;
}

// Takes option by value because the createTime filter is rewritten in it. A single row that cannot
// be converted fails the whole page.
Result<Page<DataGroupSchema>> DataGroupService::Query(const metadb::Ctx& ctx, const std::string& project,
                                                      metadb::QueryOption option) {
  DS_RETURN_IF_ERROR(RefuseSecretColumns(option, kCodeGroupQuery));
  if (!NormalizeCreateTimeFilter(option.filter)) {
    return Plain400(kCodeGroupCreateTime, "createTime格式错误,应为YYYY-MM-DD hh:mm:ss");
  }
  DS_ASSIGN_OR_RETURN(auto found, db_->FindFilter(ctx, project, DataGroupTable(), option));
  Page<DataGroupSchema> page;
  page.count = found.count;
  for (const auto& row : found.rows) {
    DS_ASSIGN_OR_RETURN(auto s, GroupFromEntity(DataGroupFromRow(row)));
    page.items.push_back(std::move(s));
  }
  return page;
}

Status DataGroupService::UpsertDataSource(const metadb::Ctx& ctx, const std::string& project,
                                          const DataGroupSchema& g) {
  // A secret restored from the stored group comes back sealed: the connection test needs it in the clear
  // (the source's store seals it again).
  DataGroupSchema clear = g;
  DS_RETURN_IF_ERROR(OpenForUse(keys_.get(), clear.setting, kDataGroupTable, g.id));
  DS_ASSIGN_OR_RETURN(auto req, ToUpsertReq(clear, project));
  auto st = sources_->UpdateDataSource(ctx, req);
  // Done before the outcome is looked at, so a failed update also drops the entry and the next
  // read takes the row from the database.
  cache_->Delete(cache::CacheKey(project, cache::kCategoryDataGroup, g.id));
  return WriteResult(ctx, project, g.id, g.name, st);
}

// A partial change: an empty name is neither checked nor written, and an empty type means the
// stored one, which then decides how the group is written.
Status DataGroupService::Update(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                                DataGroupSchema g, const oplog::OperationTrace& trace) {
  g.id = id;
  if (!g.name.empty()) DS_RETURN_IF_ERROR(CheckName(ctx, project, id, g.name));
  std::string type = g.type;
  if (type.empty()) {
    DS_ASSIGN_OR_RETURN(auto stored, GetRow(ctx, project, id));
    type = stored->type;
  }
  if (type == "db") {
    DS_RETURN_IF_ERROR(UpsertDataSource(ctx, project, g));
  } else if (type == "http") {
    DS_RETURN_IF_ERROR(CheckStoredRequestSetting(g.setting));
    DS_RETURN_IF_ERROR(SealForStorage(keys_.get(), g.setting, kDataGroupTable, id));
    DS_ASSIGN_OR_RETURN(DataGroup row, GroupToEntity(g));
    // Empty fields are left out, so their columns keep what they hold. The id is removed because
    // it selects the row and is not itself changed.
    metadb::Row changes = DataGroupToRow(row, /*skip_empty=*/true);
    changes.erase("id");
    if (!changes.empty()) {
      auto n = db_->UpdateByID(ctx, project, DataGroupTable(), id, changes);
      if (!n.ok()) return WriteResult(ctx, project, id, g.name, n.error());
    }
    // Dropped rather than refreshed: row holds only what the request sent and would be wrong as a
    // cached group.
    DropCaches(project, id);
  } else {
    return Ok();
  }
  oplog_->FireLog("数据接口分组修改", "DG_UPDATE_LOG", {"type", type, "id", id}, trace);
  return Ok();
}

// Replaces the whole group, so unlike in Update the name is checked even when empty and the type
// must be given. The stored row is read first, to tell whether the group exists and to carry over
// its creation time.
Status DataGroupService::Replace(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                                 DataGroupSchema g, const oplog::OperationTrace& trace) {
  g.id = id;
  DS_RETURN_IF_ERROR(CheckName(ctx, project, id, g.name));
  DS_ASSIGN_OR_RETURN(auto stored, GetRow(ctx, project, id));
  if (stored->id.empty()) return errors::NotFound();
  if (stored->create_time) g.create_time = FormatCreateTime(*stored->create_time);
  if (g.type == "db") {
    DS_RETURN_IF_ERROR(UpsertDataSource(ctx, project, g));
  } else if (g.type == "http") {
    DS_RETURN_IF_ERROR(CheckStoredRequestSetting(g.setting));
    DS_RETURN_IF_ERROR(SealForStorage(keys_.get(), g.setting, kDataGroupTable, id));
    DS_ASSIGN_OR_RETURN(DataGroup row, GroupToEntity(g));
    // Put back from the stored row because the text in g has whole seconds only: 12:00:00.250
    // would otherwise be saved as 12:00:00.
    if (stored->create_time) row.create_time = stored->create_time;
    auto n = db_->ReplaceByID(ctx, project, DataGroupTable(), id, DataGroupToRow(row));
    if (!n.ok()) return WriteResult(ctx, project, id, g.name, n.error());
    const auto key = cache::CacheKey(project, cache::kCategoryDataGroup, id);
    cache_->Delete(key);
    // The row is complete here, so it can be cached at once and the next read needs no load.
    cache_->Set(key, CacheEntry(std::move(row)));
    tokens_->Drop(project, id);
  } else if (g.type.empty()) {
    return Field400(kCodeGroupType, "type", "分组类型字段不存在");
  } else {
    return Ok();
  }
  // stored still holds the row as it was before the replacement, although its cache entry is gone,
  // so the type logged is the former one.
  oplog_->FireLog("数据接口分组修改", "DG_REPLACE_LOG", {"type", stored->type, "id", id}, trace);
  return Ok();
}

Status DataGroupService::Delete(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                                const oplog::OperationTrace& trace) {
  DS_ASSIGN_OR_RETURN(auto stored, GetRow(ctx, project, id));
  if (stored->id.empty()) return errors::NotFound();
  const DataGroup group = *stored;  // the cache entry goes below
  if (group.type == "db") {
    // The source is deleted first; if that fails, the open connection and the cached entry stay as
    // they are.
    DS_RETURN_IF_ERROR(sources_->DeleteDataSource(ctx, project, id));
    sources_->MaybeDropConnection(project, id);
    DropCaches(project, id);
  } else if (group.type == "http") {
    auto n = db_->DeleteByID(ctx, project, DataGroupTable(), id);
    if (!n.ok()) return n.error();
    DropCaches(project, id);
  } else {
    return Field400(kCodeGroupType, "type", "分组类型字段[" + group.type + "]无效");
  }
  oplog_->FireLog("数据接口分组删除", "DG_DELETE_LOG", {"type", group.type, "name", group.name, "id", id},
                  trace);
  return Ok();
}

// Reads the matching rows first, because the type decides how each is deleted. For one db group
// and two http groups, the db group goes through sources_ at once and the http ids are collected
// for a single delete at the end. A db group that fails ends the call before that delete, and db
// groups already deleted stay so.
Status DataGroupService::DeleteMany(const metadb::Ctx& ctx, const std::string& project,
                                    const metadb::QueryOption& option) {
  DS_RETURN_IF_ERROR(RefuseSecretColumns(option, kCodeGroupQuery));
  DS_ASSIGN_OR_RETURN(auto found, db_->FindFilter(ctx, project, DataGroupTable(), option));
  std::vector<std::string> http_ids;
  for (const auto& r : found.rows) {
    DataGroup g = DataGroupFromRow(r);
    if (g.id.empty()) continue;
    if (g.type == "db") {
      DS_RETURN_IF_ERROR(sources_->DeleteDataSource(ctx, project, g.id));
      sources_->MaybeDropConnection(project, g.id);
      cache_->Delete(cache::CacheKey(project, cache::kCategoryDataGroup, g.id));
    } else if (g.type == "http") {
      tokens_->Drop(project, g.id);
      http_ids.push_back(g.id);
    }
  }
  if (http_ids.empty()) return Ok();
  // Deletes by the collected ids, not by the caller's filter, which could also match db groups or
  // rows written since the read.
  auto n = db_->DeleteFilter(ctx, project, DataGroupTable(),
                             metadb::QueryOption::Where({{"id", {{"$in", http_ids}}}}));
  if (!n.ok()) return n.error();
  for (const auto& id : http_ids) cache_->Delete(cache::CacheKey(project, cache::kCategoryDataGroup, id));
  return Ok();
}

// Replaces the sealed secrets in g with clear ones, so g must still carry the id they were sealed
// under.
Status DataGroupService::OpenSecrets(DataGroupSchema& g) const {
  return OpenForUse(keys_.get(), g.setting, kDataGroupTable, g.id);
}

Status DataGroupService::ValidateDBSetting(const DBSettings& settings) {
  // Runs under its own limit of 10 seconds, as there is no caller's context to take one from.
  return sources_->ValidateSource(metadb::Ctx::WithTimeout(std::chrono::seconds(10)), settings);
}

}  // namespace ds::catalog
