/*
 * Keeps database data sources as data_group rows and turns such rows back into records. Writes
 * build a row and pass its settings through StoredSettings, which seals their secrets; reads go
 * through FromRow, which opens them. Both steps name the table and the row's id, so a source's id
 * must be settled before its settings are sealed. Deleting a source marks its datasets corrupt,
 * and ClearCorruptAsync lifts such a mark from a work queue.
 */
#include "datasource/dbdsg.h"

#include <fmt/format.h>

#include "common/log.h"
#include "dataset/tables.h"
#include "secrets/setting_secrets.h"

namespace ds::datasource {
namespace {

// A background clearing never holds a metadata connection for longer than this.
constexpr std::chrono::seconds kClearCorruptTimeout{30};

constexpr int kCreateFailed = 160010001;
constexpr int kUpdateFailed = 160010002;
constexpr int kDeleteFailed = 160010003;
constexpr int kFindFailed = 160010005;
constexpr int kConvertFailed = 160010014;
constexpr int kMarkDatasetsFailed = 160040006;

// Builds a status 400 error under the given code. The cause is left only as text in data and
// message; its own code is not kept, unlike in FailedWrite.
Error Fail(int code, nlohmann::json data, std::string message) {
  return Error::New(400, code, std::move(data), std::move(message));
}
// The same for a failed statement: the database's code stays readable (a duplicate name is answered
// as such by the data-group service).
Error FailedWrite(int code, const Error& cause, const std::string& message) {
  return Error::Wrap(cause, 400, code, {{"err", cause.Text()}}, message);
}

// Tells a problem with keys or sealed values from other read errors: FindDataSourceById hands such
// an error on unchanged, FindDataSources skips the row.
bool IsSecretsError(const Error& e) {
  const int c = e.Code();
  return c == secrets::kCodeKeyNotConfigured || c == secrets::kCodeOpenFailed || c == secrets::kCodeMalformed;
}

// A data_group row (read with the table's one codec) as a database data source, its secrets opened:
// without a key ring only clear settings read (a sealed password is never taken for the password).
Result<DBDataSource> FromRow(const metadb::Row& row, const std::string& project_id,
                             const secrets::KeyRing* keys) {
  static const secrets::KeyRing kNoKeys;
  const DataGroup g = DataGroupFromRow(row);
  DBDataSource s;
  s.id = g.id;
  s.name = g.name;
  s.remark = g.remark;
  s.project_id = project_id;
  if (g.create_time) s.created_at = *g.create_time;
  // A missing or empty setting is no error: the record keeps its default config.
  if (g.setting && !g.setting->empty()) {
    nlohmann::json j = nlohmann::json::parse(*g.setting, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
      DS_ASSIGN_OR_RETURN(s.config, DBSettingsFromJsonText(*g.setting));  // its reader's error
    } else {
      // Opens the secrets in place in j, so the settings must be built from j afterwards, not from
      // the stored text. The table and id must be the pair that StoredSettings sealed with.
      DS_RETURN_IF_ERROR(secrets::OpenSetting(keys ? *keys : kNoKeys, j, {kDataGroupTable, g.id}));
      DS_ASSIGN_OR_RETURN(s.config, DBSettingsFromJson(j));
    }
  }
  return s;
}

// The filter of a source query: the settings' kind is read from the JSON text of "setting".
nlohmann::json ConvertFilter(const nlohmann::json& filter) {
  // A filter that is not an object, null for example, counts as empty and selects each "db" row of
  // the project.
  nlohmann::json out = filter.is_object() ? filter : nlohmann::json::object();
  if (auto it = out.find("driverType"); it != out.end()) {
    auto kind = DBTypeFromJson(*it);
    // A kind that cannot be read becomes DS_Unknown rather than being dropped; without the
    // condition the query would return sources of other kinds too.
    const DBType t = kind.ok() ? *kind : DBType::DS_Unknown;
    out.erase(it);
    out["setting.driverType"] = std::string(ToString(t));
  }
  // Set last, so a "type" given by the caller cannot reach rows of other data groups.
  out["type"] = "db";
  return out;
}

}  // namespace

// Returns the text unchanged when there is no key ring or when it is not JSON. Otherwise the JSON
// is sealed in place and written out anew, so key order and spacing may differ from the input.
Result<std::string> DBDSG::StoredSettings(const std::string& json_text, const std::string& id) const {
  if (!keys_) return json_text;
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return json_text;
  DS_RETURN_IF_ERROR(secrets::SealSetting(*keys_, j, {kDataGroupTable, id}));
  return j.dump();
}

Result<DBDataSource> DBDSG::CreateDBDataSource(const metadb::Ctx& ctx, DBDataSource src) {
  // The conversion comes first because sealing needs the group's id, which may be newly made here.
  auto group = src.ToDataGroup();
  if (!group.ok()) {
    return Fail(kConvertFailed, {{"err", group.error().Text()}},
                fmt::format("DB数据源格式转化错误:{}", group.error().Text()));
  }
  if (group->setting) {
    DS_ASSIGN_OR_RETURN(group->setting, StoredSettings(*group->setting, group->id));
  }
  auto saved = db_->Save(ctx, src.project_id, DataGroupTable(), DataGroupToRow(*group));
  if (!saved.ok()) {
    return FailedWrite(kCreateFailed, saved.error(),
                       fmt::format("创建DB数据源失败:{}", saved.error().Text()));
  }
  // Only the group's copy of the settings was sealed, so the returned record still holds them as
  // the caller gave them.
  return src;
}

Result<DBDataSource> DBDSG::FindDataSourceById(const metadb::Ctx& ctx, const std::string& project_id,
                                               const std::string& id) {
  auto found = db_->FindByID(ctx, project_id, DataGroupTable(), id);
  if (!found.ok()) {
    return Fail(kFindFailed, {{"err", found.error().Text()}},
                fmt::format("查询DB数据源失败:{}", found.error().Text()));
  }
  // The query itself succeeded but found no row; the answer has the same code as a failed query,
  // with the id added to its data.
  if (!found->has_value()) {
    std::string text = fmt::format("数据源不存在: {}", id);
    return Fail(kFindFailed, {{"id", id}, {"err", text}}, text);
  }
  auto src = FromRow(**found, project_id, keys_.get());
  // Returned as it is, so the caller sees the secrets code instead of kFindFailed.
  if (!src.ok() && IsSecretsError(src.error())) return src.error();
  if (!src.ok()) {
    return Fail(kFindFailed, {{"err", src.error().Text()}},
                fmt::format("查询DB数据源失败:{}", src.error().Text()));
  }
  return src;
}

Result<std::vector<DBDataSource>> DBDSG::FindDataSources(const metadb::Ctx& ctx,
                                                         const std::string& project_id,
                                                         const nlohmann::json& filter) {
  auto rows =
      db_->FindFilter(ctx, project_id, DataGroupTable(), metadb::QueryOption::Where(ConvertFilter(filter)));
  if (!rows.ok()) {
    return Fail(kFindFailed, {{"err", rows.error().Text()}},
                fmt::format("查询DB数据源失败:{}", rows.error().Text()));
  }
  std::vector<DBDataSource> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    auto src = FromRow(row, project_id, keys_.get());
    if (!src.ok() && IsSecretsError(src.error())) {
      // One source whose password does not open leaves the project's other sources usable.
      log::Warn("[p {}]数据源[{}]的密钥无法解密,不会创建连接: {}", project_id, metadb::GetString(row, "id"),
                src.error().Text());
      continue;
    }
    // Unlike a secrets error, any other unreadable row fails the whole query.
    if (!src.ok()) {
      return Fail(kFindFailed, {{"err", src.error().Text()}},
                  fmt::format("查询DB数据源失败:{}", src.error().Text()));
    }
    out.push_back(std::move(src).value());
  }
  return out;
}

Result<DBDataSource> DBDSG::UpdateDBDataSource(const metadb::Ctx& ctx, const std::string& project_id,
                                               const std::string& id, const DBDataSource& change) {
  // Only what the change sets: empty texts and blank settings keep the stored values.
  DataGroup g;
  g.name = change.name;
  g.remark = change.remark;
  if (!change.config.IsBlank()) {
    // Sealed for the id of the row being updated, since g itself carries no id.
    DS_ASSIGN_OR_RETURN(g.setting, StoredSettings(change.config.ToJsonText(), id));
  }
  metadb::Row changes = DataGroupToRow(g, /*skip_empty=*/true);
  // With nothing to change no UPDATE is sent, but the row is still read and returned.
  if (!changes.empty()) {
    auto n = db_->UpdateByID(ctx, project_id, DataGroupTable(), id, changes);
    if (!n.ok()) {
      return FailedWrite(kUpdateFailed, n.error(), fmt::format("更新DB数据源失败:{}", n.error().Text()));
    }
  }
  // Reading back returns the merged record, stored values included, and reports an id that has no
  // row.
  return FindDataSourceById(ctx, project_id, id);
}

Result<DBDataSource> DBDSG::DelDBDataSourceTx(const metadb::Ctx& ctx, const std::string& project_id,
                                              const std::string& id) {
  // A project without datasets may not have their table yet; a failed statement would abort the
  // whole transaction on PostgreSQL, so the table is made sure of first.
  if (Status made = db_->CreateTable(ctx, project_id, dataset::DatasetTableDef()); !made.ok()) {
    return Fail(kMarkDatasetsFailed, {{"id", id}, {"err", made.error().Text()}},
                fmt::format("更新数据源[{}]关联数据集错误:{}", id, made.error().Text()));
  }
  // Marking and deleting share one transaction, so a failed delete does not leave datasets marked
  // for a source that still exists. Both statements must go through tx, not db_, to belong to it.
  Status st = db_->Transaction(ctx, project_id, [&](metadb::Client& tx) -> Status {
    auto marked =
        tx.UpdateMany(ctx, project_id, dataset::DatasetTableDef(),
                      metadb::QueryOption::Where({{"dataSourceId", id}}), {{"corrupt", "dataSource:" + id}});
    if (!marked.ok()) {
      return Fail(kMarkDatasetsFailed, {{"id", id}, {"err", marked.error().Text()}},
                  fmt::format("更新数据源[{}]关联数据集错误:{}", id, marked.error().Text()));
    }
    log::Debug("设置了{}个易损状态", *marked);
    auto deleted = tx.DeleteFilter(ctx, project_id, DataGroupTable(),
                                   metadb::QueryOption::Where({{"type", "db"}, {"id", id}}));
    if (!deleted.ok()) {
      return Fail(kDeleteFailed, {{"err", deleted.error().Text()}},
                  fmt::format("删除DB数据源失败:{}", deleted.error().Text()));
    }
    // Not an error: returning Ok still commits the marks set above, so deleting a source twice
    // succeeds both times.
    if (*deleted == 0) log::Warn("未找到要删除的DB数据源: {}", id);
    return Ok();
  });
  if (!st.ok()) return st.error();
  DBDataSource out;
  out.id = id;
  return out;
}

// A queue passed in is shared with its other users; the fallback queue belongs to this store
// alone.
DBDSG::DBDSG(std::shared_ptr<metadb::Client> db, std::shared_ptr<WorkQueue> background,
             std::shared_ptr<const secrets::KeyRing> keys)
    : db_(std::move(db)),
      background_(background ? std::move(background)
                             : std::make_shared<WorkQueue>(WorkQueueOptions{"corrupt marks", 1, 1000})),
      keys_(std::move(keys)) {}

void DBDSG::ClearCorruptAsync(const std::string& table, const std::string& id, const std::string& project_id,
                              std::function<void()> cleared) {
  const metadb::TableDef* def = nullptr;
  if (table == dataset::kDatasetTable)
    def = &dataset::DatasetTableDef();
  else if (table == dataset::kDatasetViewTable)
    def = &dataset::DatasetViewTable();
  // An unknown table is dropped silently, and `cleared` does not run.
  if (def == nullptr) return;
  // The task captures copies and a shared client but not `this`, so it does not depend on the
  // store's lifetime. The table definition is held by plain pointer and must outlive the task.
  const bool queued = background_->Post([db = db_, def, id, project_id, cleared = std::move(cleared)] {
    // The timeout is created inside the task, so time spent waiting in the queue does not use it
    // up.
    auto st = db->UpdateByID(metadb::Ctx::WithTimeout(kClearCorruptTimeout), project_id, *def, id,
                             {{"corrupt", std::string()}});
    if (!st.ok()) {
      log::Warn("清除损坏标记失败[{}]: {}", id, st.error().Text());
    } else if (cleared) {
      cleared();
    }
  });
  if (!queued) log::Warn("清除损坏标记失败[{}]: 后台任务过多", id);
}

}  // namespace ds::datasource
