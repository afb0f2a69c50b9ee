/*
 * Stores data interfaces and answers them from a model cache where a row is found by id or,
 * through a related entry, by key. A write checks the input, seals the secrets, converts the form
 * to a row and saves it; only after the database accepts it are the cache and token entries
 * touched and the log written. A single read takes the cached row with its parsed form, loading it
 * once for concurrent callers, and then attaches the group from the group service. Cached entries
 * stay sealed; secrets are opened on the caller's copy.
 */
#include "catalog/data_interface_service.h"

#include <set>

#include "catalog/codes.h"
#include "catalog/create_time.h"
#include "catalog/detail/parsed_row.h"
#include "catalog/errors.h"
#include "catalog/object_id.h"
#include "catalog/request_setting_check.h"
#include "catalog/secrets.h"
#include "catalog/stored_secrets.h"
#include "catalog/tables.h"
#include "common/errors.h"

namespace ds::catalog {
namespace {

std::string IdKey(const std::string& project, const std::string& id) {
  return cache::CacheKey(project, cache::kCategoryDataInterface, id);
}
// The extra "key" part keeps this entry apart from the id entry of an interface whose id has the
// same text.
std::string KeyKey(const std::string& project, const std::string& key) {
  return cache::CacheKey(project, cache::kCategoryDataInterface, key, "key");
}

using InterfaceEntry = detail::ParsedRow<DataInterface, DataInterfaceSchema>;

// Parses the row once, when it is cached. A failed conversion is kept inside the entry and
// surfaces in WithGroup, so a row with broken JSON can still be cached and its plain columns used.
std::shared_ptr<const InterfaceEntry> CacheEntry(DataInterface row) {
  return detail::MakeParsedRow<DataInterface, DataInterfaceSchema>(std::move(row), InterfaceFromEntity);
}

Error GroupIdMissing(int code) {
  return Wrap400(Error::Plain("所属数据分组id为空"), code, "所属数据分组id为空", "dataGroup");
}

// Built on the first call and alive until the program ends, so WriteError can pass its address.
// CheckKey and WriteError share the rule, which makes a duplicate found beforehand and one refused
// by the table give the same answer.
const UniqueText& KeyRule() {
  static const UniqueText kKey{DataInterfaceTable(),   "key",     kCodeInterfaceKeyBlank, "标识为空",
                               kCodeInterfaceKeyTaken, "标识重复"};
  return kKey;
}
const UniqueText& NameRule() {
  static const UniqueText kName{DataInterfaceTable(), "name",         kCodeInterfaceNameBlank,
                                "名称为空",           kCodeNameTaken, "名称重复"};
  return kName;
}

}  // namespace

DataInterfaceService::DataInterfaceService(std::shared_ptr<metadb::Client> db,
                                           std::shared_ptr<cache::LocalCache> cache,
                                           std::shared_ptr<DataGroupService> groups,
                                           std::shared_ptr<TokenCache> tokens,
                                           std::shared_ptr<oplog::OperationLogger> oplog,
                                           std::shared_ptr<const secrets::KeyRing> keys)
    : db_(std::move(db)),
      cache_(std::move(cache)),
      groups_(std::move(groups)),
      tokens_(std::move(tokens)),
      oplog_(std::move(oplog)),
      keys_(std::move(keys)) {}

Status DataInterfaceService::CheckKey(const metadb::Ctx& ctx, const std::string& project,
                                      const std::string& id, const std::string& key) {
  return CheckUniqueText(*db_, ctx, project, KeyRule(), id, key);
}

// The checks cannot see a concurrent request that writes the same key or name; the table's unique
// keys refuse the later write, which is then answered as the checks would have (key first).
Error DataInterfaceService::WriteError(const metadb::Ctx& ctx, const std::string& project,
                                       const std::string& id, const DataInterfaceSchema& s,
                                       const Error& written) {
  return ExplainDuplicate(*db_, ctx, project, written, id, {{&KeyRule(), s.key}, {&NameRule(), s.name}});
}

// Names are unique in the whole project, as the table's unique index on `name` demands; checking the
// same scope here answers a duplicate with a clear error instead of the database's.
Status DataInterfaceService::CheckName(const metadb::Ctx& ctx, const std::string& project,
                                       const std::string& /*group_id*/, const std::string& id,
                                       const std::string& name) {
  return CheckUniqueText(*db_, ctx, project, NameRule(), id, name);
}

void DataInterfaceService::CacheRow(const std::string& project, DataInterface row) {
  // Both cache keys are built before the row is moved from. The row must already be sealed, since
  // it is cached as given.
  const auto id_key = IdKey(project, row.id);
  const auto key_key = KeyKey(project, row.key);
  cache_->SetDefaultWRel(id_key, CacheEntry(std::move(row)), {key_key});
}

// The common path of Create and CreateMany; a null trace skips the log entry. The cheap checks on
// the input run before those that query the database, and nothing is cached or logged unless the
// save succeeds.
Status DataInterfaceService::CreateOne(const metadb::Ctx& ctx, const std::string& project,
                                       DataInterfaceSchema& s, const oplog::OperationTrace* trace) {
  // The id is needed before sealing, which takes it as an argument, and the caller reads a
  // generated id back from s.
  if (s.id.empty()) s.id = NewObjectId();
  if (s.data_group.id.empty()) return GroupIdMissing(kCodeInterfaceCreateGroup);
  DS_RETURN_IF_ERROR(CheckStoredRequestSetting(s.setting));
  DS_RETURN_IF_ERROR(CheckName(ctx, project, s.data_group.id, s.id, s.name));
  DS_RETURN_IF_ERROR(CheckKey(ctx, project, s.id, s.key));
  // Must look at the form as the caller sent it: after SealForStorage it would meet the values
  // sealed here.
  DS_RETURN_IF_ERROR(RefuseSealedSecrets(s.setting));
  // The caller keeps its clear form; the row and the cache hold the sealed one.
  DataInterfaceSchema stored = s;
  DS_RETURN_IF_ERROR(SealForStorage(keys_.get(), stored.setting, kDataInterfaceTable, s.id));
  DS_ASSIGN_OR_RETURN(DataInterface row, InterfaceToEntity(stored));
  // Set before the save so that the table and the cached row carry the same time.
  if (!row.create_time) row.create_time = std::chrono::system_clock::now();
  auto st = db_->Save(ctx, project, DataInterfaceTable(), InterfaceToRow(row));
  if (!st.ok()) return WriteError(ctx, project, s.id, s, st.error());
  // Caching under the id also replaces an entry that an earlier read left for a missing row. The
  // row is moved away here, so the log line below takes its texts from s.
  CacheRow(project, std::move(row));
  if (trace) oplog_->FireLog("数据接口增加", "IF_CREATE_LOG", {"key", s.key, "name", s.name}, *trace);
  return Ok();
}

Status DataInterfaceService::Create(const metadb::Ctx& ctx, const std::string& project,
                                    DataInterfaceSchema& s, const oplog::OperationTrace& trace) {
  return CreateOne(ctx, project, s, &trace);
}

Result<int64_t> DataInterfaceService::CreateMany(const metadb::Ctx& ctx, const std::string& project,
                                                 std::vector<DataInterfaceSchema>& items,
                                                 const oplog::OperationTrace& /*trace*/) {
  if (items.empty()) return Plain400(kCodeInterfaceBatchEmpty, "请求数据为空");
  // Items are created in order and the first failure ends the loop. If the third of five is
  // refused, the first two are already saved and cached, and the caller gets the error instead of
  // a count.
  for (auto& s : items) DS_RETURN_IF_ERROR(CreateOne(ctx, project, s, nullptr));
  return static_cast<int64_t>(items.size());
}

Result<std::shared_ptr<const InterfaceEntry>> DataInterfaceService::GetEntry(const metadb::Ctx& ctx,
                                                                             const std::string& project,
                                                                             const std::string& id) {
  const auto key = IdKey(project, id);
  // A warm entry is answered without the single-flight table, whose lock only loads need.
  if (auto hit = cache_->GetAs<InterfaceEntry>(key)) return hit;
  auto v = cache_->Do(key, [&]() -> Result<std::any> {
    // Another caller may have filled the entry between the lookup above and the start of this
    // load.
    if (auto hit = cache_->Get(key)) return *hit;
    // Taken before the database read: if the cache changes while the read runs, the conditional
    // stores below do not keep a row that may already be outdated.
    const auto epoch = cache_->Epoch();
    auto row = db_->FindByID(ctx, project, DataInterfaceTable(), id);
    if (!row.ok()) return row.error();
    auto value = CacheEntry(*row ? InterfaceFromRow(**row) : DataInterface{});
    // An empty id marks a missing row. It is remembered under the id alone, because there is no
    // key to relate it to.
    if (value->row.id.empty()) {
      cache_->SetAbsentIfUnchanged(key, value, epoch);
    } else {
      cache_->SetDefaultWRelIfUnchanged(key, value, {KeyKey(project, value->row.key)}, epoch);
    }
    // The value must be held as exactly this shared_ptr type; the any_cast below throws on any
    // other, even a pointer to the non-const entry.
    return std::any(value);
  });
  if (!v.ok()) return v.error();
  return std::any_cast<std::shared_ptr<const InterfaceEntry>>(v.value());
}

// Completes a cached entry with its group. The group is read first, so its error wins over a
// failed conversion of the interface itself. A missing interface comes through here too, with an
// empty group id.
Result<DataInterfaceSchema> DataInterfaceService::WithGroup(const metadb::Ctx& ctx,
                                                            const std::string& project,
                                                            const InterfaceEntry& entry,
                                                            int group_error_code) {
  auto group = groups_->Get(ctx, project, entry.row.data_group);
  if (!group.ok()) return Wrap400(group.error(), group_error_code, "查询数据分组错误");
  if (!entry.schema.ok()) return entry.schema.error();
  // A copy, because the entry is shared with other readers. Opening secrets or setting the group
  // on it leaves the cached form as it was.
  DataInterfaceSchema s = *entry.schema;
  s.data_group = std::move(group).value();
  return s;
}

Status DataInterfaceService::OpenSecrets(DataInterfaceSchema& s) const {
  // The table and id must be the ones passed to SealForStorage. If the group's secrets then fail
  // to open, those of the interface are already open in s, so a caller should drop s on error.
  DS_RETURN_IF_ERROR(OpenForUse(keys_.get(), s.setting, kDataInterfaceTable, s.id));
  return groups_->OpenSecrets(s.data_group);
}

Result<DataInterfaceSchema> DataInterfaceService::Opened(Result<DataInterfaceSchema> s) const {
  if (!s.ok()) return s;
  // A failure here returns the error alone, so no partly opened form reaches the caller.
  DS_RETURN_IF_ERROR(OpenSecrets(*s));
  return s;
}

bool DataInterfaceService::Cached(const std::string& project, const std::string& id) const {
  const auto key = IdKey(project, id);
  // The margin is one second: an entry with 400 ms left counts as not cached, since it could
  // expire before the request runs.
  if (!cache_->Has(key, DataGroupService::kCachedMargin)) return false;
  auto entry = cache_->GetAs<InterfaceEntry>(key);
  // The entry can vanish between the two cache calls, hence the null test. The group must be
  // cached as well, because Get reads it too.
  return entry && groups_->Cached(project, entry->row.data_group);
}

// An unknown id is not an error: the result has an empty id, which Replace and Delete test to
// answer not found.
Result<DataInterfaceSchema> DataInterfaceService::Get(const metadb::Ctx& ctx, const std::string& project,
                                                      const std::string& id) {
  auto entry = GetEntry(ctx, project, id);
  if (!entry.ok()) return Wrap400(entry.error(), kCodeInterfaceGetRead, "查询数据接口错误");
  return WithGroup(ctx, project, **entry, kCodeInterfaceGetGroup);
}

Result<DataInterfaceSchema> DataInterfaceService::GetByKey(const metadb::Ctx& ctx, const std::string& project,
                                                           const std::string& key) {
  const auto cache_key = KeyKey(project, key);
  // A warm entry is answered without the single-flight table, whose lock only loads need.
  auto entry = cache_->GetAs<InterfaceEntry>(cache_key);
  if (entry) return Opened(WithGroup(ctx, project, *entry, kCodeInterfaceKeyGroup));
  // Loads are shared per key here and per id in GetEntry, so the two can read the same row at
  // once; both store it under its id.
  auto v = cache_->Do(cache_key, [&]() -> Result<std::any> {
    if (auto hit = cache_->Get(cache_key)) return *hit;
    const auto epoch = cache_->Epoch();
    metadb::QueryOption o = metadb::QueryOption::Where({{"key", key}});
    o.limit = 1;
    auto found = db_->FindFilter(ctx, project, DataInterfaceTable(), o);
    if (!found.ok()) return found.error();
    // Because an unknown key is not remembered, a later lookup asks the database again and finds
    // an interface created in the meantime.
    if (found->rows.empty()) return std::any(CacheEntry(DataInterface{}));  // not cached
    auto value = CacheEntry(InterfaceFromRow(found->rows.front()));
    // Stored under the id with the key as the related entry, as in CacheRow, so deleting the id
    // entry after a change also removes the way in by key.
    cache_->SetDefaultWRelIfUnchanged(IdKey(project, value->row.id), value, {cache_key}, epoch);
    return std::any(value);
  });
  if (!v.ok()) return Wrap400(v.error(), kCodeInterfaceKeyRead, "查询数据接口错误");
  entry = std::any_cast<std::shared_ptr<const InterfaceEntry>>(v.value());
  // Opening happens after the entry is stored and on a copy, so the cache keeps the sealed form.
  return Opened(WithGroup(ctx, project, *entry, kCodeInterfaceKeyGroup));
}

Result<Page<DataInterfaceSchema>> DataInterfaceService::Query(const metadb::Ctx& ctx,
                                                              const std::string& project,
                                                              metadb::QueryOption option) {
  DS_RETURN_IF_ERROR(RefuseSecretColumns(option, kCodeInterfaceQuery));
  // Callers may filter by dataGroupId, but the column is dataGroup. When both are given,
  // dataGroupId wins.
  if (option.filter.is_object() && option.filter.contains("dataGroupId")) {
    option.filter["dataGroup"] = option.filter["dataGroupId"];
    option.filter.erase("dataGroupId");
  }
  if (!NormalizeCreateTimeFilter(option.filter)) {
    return Plain400(kCodeInterfaceCreateTime, "createTime格式错误,应为YYYY-MM-DD hh:mm:ss");
  }
  auto found = db_->FindFilter(ctx, project, DataInterfaceTable(), option);
  if (!found.ok()) return Wrap400(found.error(), kCodeInterfaceListRead, "查询数据接口错误");

  std::vector<DataInterface> rows;
  // Distinct group ids, so that one query loads all the groups: fifty interfaces in three groups
  // cost one lookup with three ids, not fifty.
  std::set<std::string> group_ids;
  for (const auto& r : found->rows) {
    rows.push_back(InterfaceFromRow(r));
    if (!rows.back().data_group.empty()) group_ids.insert(rows.back().data_group);
  }
  std::map<std::string, DataGroupSchema> groups;
  if (!group_ids.empty()) {
    auto gs = groups_->Query(
        ctx, project,
        metadb::QueryOption::Where(
            {{"id", {{"$in", std::vector<std::string>(group_ids.begin(), group_ids.end())}}}}));
    if (!gs.ok()) return Wrap400(gs.error(), kCodeInterfaceListGroups, "查询数据分组错误");
    for (auto& g : gs->items) groups[g.id] = g;
  }
  Page<DataInterfaceSchema> page;
  page.count = found->count;
  for (const auto& row : rows) {
    auto s = InterfaceFromEntity(row);
    // One row that does not convert fails the whole page; the error carries its id so that the row
    // can be found.
    if (!s.ok()) {
      return Error::Wrap(s.error(), 400, kCodeInterfaceListConvert, {{"id", row.id}}, "转换数据接口错误", "");
    }
    // If the group was not found, the form keeps the bare group id set by InterfaceFromEntity.
    if (auto it = groups.find(row.data_group); it != groups.end()) s->data_group = it->second;
    page.items.push_back(std::move(s).value());
  }
  return page;
}

// A partial change: empty texts and null JSON mean "leave as stored", so this method cannot blank
// a field; Replace can. Key and name are checked only when given.
Status DataInterfaceService::Update(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                                    DataInterfaceSchema s, const oplog::OperationTrace& trace) {
  s.id = id;
  DS_RETURN_IF_ERROR(CheckStoredRequestSetting(s.setting));
  if (!s.key.empty()) DS_RETURN_IF_ERROR(CheckKey(ctx, project, id, s.key));
  if (!s.name.empty()) {
    std::string group_id = s.data_group.id;
    if (group_id.empty()) {
      auto stored = GetEntry(ctx, project, id);
      if (!stored.ok()) return Wrap400(stored.error(), kCodeInterfaceChangeRead, "查询数据接口错误");
      group_id = (*stored)->row.data_group;
    }
    DS_RETURN_IF_ERROR(CheckName(ctx, project, group_id, id, s.name));
  }
  DS_RETURN_IF_ERROR(SealForStorage(keys_.get(), s.setting, kDataInterfaceTable, id));
  DS_ASSIGN_OR_RETURN(DataInterface row, InterfaceToEntity(s));
  metadb::Row changes = InterfaceToRow(row, /*skip_empty=*/true);
  // The id selects the row and is not itself a change. Without this the row would never be empty
  // and the test below would be pointless.
  changes.erase("id");
  if (!changes.empty()) {
    auto n = db_->UpdateByID(ctx, project, DataInterfaceTable(), id, changes);
    if (!n.ok()) return WriteError(ctx, project, id, s, n.error());
  }
  // The entry is dropped, not rewritten, because the row at hand holds only the changed fields.
  // The next read loads the full one.
  cache_->Delete(IdKey(project, id));
  tokens_->Drop(project, id);
  oplog_->FireLog("数据接口修改", "IF_UPDATE_LOG", {"id", id, "key", s.key}, trace);
  return Ok();
}

// Writes the whole row, so fields missing from s are cleared, except the creation time, which is
// carried over from the stored row whatever the request says.
Status DataInterfaceService::Replace(const metadb::Ctx& ctx, const std::string& project,
                                     const std::string& id, DataInterfaceSchema s,
                                     const oplog::OperationTrace& trace) {
  s.id = id;
  if (s.data_group.id.empty()) return GroupIdMissing(kCodeInterfaceUpdateGroup);
  DS_RETURN_IF_ERROR(CheckStoredRequestSetting(s.setting));
  DS_RETURN_IF_ERROR(CheckName(ctx, project, s.data_group.id, id, s.name));
  DS_ASSIGN_OR_RETURN(auto stored, Get(ctx, project, id));
  if (stored.id.empty()) return errors::NotFound();
  s.create_time = stored.create_time;
  DS_RETURN_IF_ERROR(CheckKey(ctx, project, id, s.key));
  DS_RETURN_IF_ERROR(SealForStorage(keys_.get(), s.setting, kDataInterfaceTable, id));
  DS_ASSIGN_OR_RETURN(DataInterface row, InterfaceToEntity(s));
  auto n = db_->ReplaceByID(ctx, project, DataInterfaceTable(), id, InterfaceToRow(row));
  if (!n.ok()) return WriteError(ctx, project, id, s, n.error());
  // Must come before CacheRow, or it would remove the fresh entry. When the key changes from a to
  // b, CacheRow relates only b, and a lookup by a would otherwise still be answered from the
  // cache.
  cache_->Delete(IdKey(project, id));  // drops the old key entry too
  CacheRow(project, std::move(row));
  tokens_->Drop(project, id);
  oplog_->FireLog("数据接口修改", "IF_REPLACE_LOG", {"id", id, "key", s.key}, trace);
  return Ok();
}

Status DataInterfaceService::Delete(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                                    const oplog::OperationTrace& trace) {
  // Read before the delete, because the log entry needs the key and an unknown id must answer not
  // found.
  DS_ASSIGN_OR_RETURN(auto stored, Get(ctx, project, id));
  if (stored.id.empty()) return errors::NotFound();
  auto n = db_->DeleteByID(ctx, project, DataInterfaceTable(), id);
  if (!n.ok()) return n.error();
  cache_->Delete(IdKey(project, id));
  tokens_->Drop(project, id);
  oplog_->FireLog("数据接口删除", "IF_DELETE_LOG", {"id", id, "key", stored.key}, trace);
  return Ok();
}

// Only the filter of the option is used: a limit given with it does not restrict how many rows are
// deleted.
Status DataInterfaceService::DeleteMany(const metadb::Ctx& ctx, const std::string& project,
                                        const metadb::QueryOption& option) {
  DS_RETURN_IF_ERROR(RefuseSecretColumns(option, kCodeInterfaceQuery));
  metadb::QueryOption select = metadb::QueryOption::Where(option.filter);
  // The ids must be collected first; once the rows are gone, nothing tells which cache and token
  // entries to drop.
  auto found = db_->FindFilter(ctx, project, DataInterfaceTable(), select);
  if (!found.ok()) return found.error();
  auto n = db_->DeleteFilter(ctx, project, DataInterfaceTable(), select);
  if (!n.ok()) return n.error();
  for (const auto& r : found->rows) {
    const auto id = metadb::GetString(r, "id");
    cache_->Delete(IdKey(project, id));
    tokens_->Drop(project, id);
  }
  return Ok();
}

}  // namespace ds::catalog
