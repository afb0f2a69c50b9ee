/*
 * Keeps the connection pool in step with the stored data sources. Start-up reads the sources of
 * all projects, groups them by DSN and opens them with a few threads. Later, each create, update
 * or delete changes the stored record first and touches the pool only once that has succeeded. A
 * connection that cannot be opened is reported apart from the storing result and does not stop the
 * record from being saved. Lookups for queries take a connection from the pool by project and
 * source id.
 */
#include "datasource/bibe_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "common/log.h"

namespace ds::datasource {
namespace {

constexpr int kValidateFailed = 160010023;
constexpr char kModule[] = "分组管理";

// Kinds that users may neither create nor update through the save and update calls.
bool Internal(DBType t) {
  return t == DBType::DS_VORTEL_TS || t == DBType::DS_VORTEL_CFG;
}

void CloseOpened(const OpenedConn& c) {
  if (c.cancel) c.cancel();
}

}  // namespace

// The kind is checked before any connection is tried. The constructor is private, so this is how
// callers get an object, and one exists only once the built-in source is in the pool.
Result<std::unique_ptr<BiBeSources>> BiBeSources::Init(BiBeSourcesDeps deps, const DBDataSource& builtin) {
  if (!IsSQL(builtin.Type())) {
    return Error::Plain(fmt::format("内置数据源类型不符合要求:{}", ToString(builtin.Type())));
  }
  if (Status st = deps.pool->BuildAndStore(metadb::Ctx::Background(), builtin); !st.ok()) {
    return Error::Plain(fmt::format("内置数据源无法连接: {}", st.error().Text()));
  }
  // make_unique cannot reach the private constructor. deps is moved only here because the pool in
  // it is used above.
  return std::unique_ptr<BiBeSources>(new BiBeSources(std::move(deps)));
}

// Failing to list the projects gives no sources at all, while a list without usable ids falls back
// to the project "default". The caller sees no error in either case, only fewer sources.
std::vector<DBDataSource> BiBeSources::CollectSources() {
  auto projects = deps_.platform->QueryProject();
  if (!projects.ok()) {
    log::Warn("启动时获取项目出错:{},不会创建连接池", projects.error().Text());
    return {};
  }
  std::vector<std::string> ids;
  if (projects->is_array()) {
    for (const auto& p : *projects) {
      if (p.is_object() && p.contains("id") && p["id"].is_string()) ids.push_back(p["id"].get<std::string>());
    }
  }
  // Also reached when the answer is not an array or no entry has a string id.
  if (ids.empty()) {
    log::Info("返回项目个数为0，进入默认项目");
    ids.push_back("default");
  }
  log::Info("存在项目{}个", ids.size());
  log::Debug("项目列表: {}", fmt::join(ids, ","));
  std::vector<DBDataSource> all;
  for (const auto& project : ids) {
    auto found = deps_.sources->FindDataSources(metadb::Ctx::Background(), project, nlohmann::json::object());
    if (!found.ok()) {
      log::Context c;
      c.project_id = project;
      c.module = kModule;
      log::Warn(c, "获取项目全部DB数据源配置出错:{}", found.error().Text());
      // One project's failure costs only that project's sources; the others still load.
      continue;
    }
    for (auto& s : *found) all.push_back(std::move(s));
  }
  log::Info("平台存在DB数据源配置{}个", all.size());
  return all;
}

std::function<void()> BiBeSources::Start() {
  // The groups hold pointers into this vector, so it must stay unchanged until the loaders have
  // been joined.
  const std::vector<DBDataSource> all = CollectSources();
  std::vector<std::vector<const DBDataSource*>> groups;  // in the order read
  std::map<std::string, size_t> group_of_dsn;
  size_t grouped = 0;
  for (const auto& s : all) {
    if (!s.config.HasDSN()) {
      log::Warn("[p {}]初始化外部数据库连接失败: 不支持创建数据库连接: name={}, type={}", s.project_id,
                s.name, ToString(s.Type()));
      continue;
    }
    ++grouped;
    // groups.size() is read before the group is added, so it is the new group's index; for a known
    // DSN emplace changes nothing and returns the old index. DSNs A, B, A give group 0 with the
    // first and third source and group 1 with the second.
    auto [it, fresh] = group_of_dsn.emplace(s.config.DSN(), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&s);
  }
  // One deadline covers all groups together, so a slow server uses up time that later groups would
  // have had.
  const metadb::Ctx ctx = metadb::Ctx::WithTimeout(deps_.load_deadline);
  // A bounded set of workers takes the groups in turn: many sources never mean many threads.
  constexpr size_t kLoaders = 8;
  std::atomic<size_t> next{0};
  std::vector<std::thread> tasks;
  // No more threads than groups: 3 groups start 3, 20 start 8, none start none.
  for (size_t w = 0; w < std::min(kLoaders, groups.size()); ++w) {
    tasks.emplace_back([this, &ctx, &groups, &next] {
      // The atomic counter hands each index to exactly one worker, so no two workers load the same
      // DSN. A worker stops when it draws an index past the end.
      for (size_t g = next++; g < groups.size(); g = next++) {
        // The first source opens the connection; the others join it by DSN.
        for (const DBDataSource* s : groups[g]) {
          // The rest of the group shares the DSN that just failed, so trying it again would only
          // spend the common deadline.
          if (!deps_.pool->BuildAndStore(ctx, *s).ok()) break;
        }
      }
    });
  }
  // The workers hold references to ctx, groups and next, which are locals here, so all must be
  // joined before this function goes on to cancel and return. The connection count logged below
  // also relies on it.
  for (auto& t : tasks) t.join();
  log::Info("数据库连接加载完毕，数据源配置共{}个，有效配置{}个，去重后连接配置{}个，成功创建连接{}个",
            all.size(), grouped, groups.size(), deps_.pool->ConnectionsCount());
  ctx.Cancel();
  // The function holds its own reference to the pool, so it still works after this object is gone.
  return [pool = deps_.pool] { pool->CloseAll(); };
}

// Uses BuildConnection, not BuildAndStore, so a trial adds nothing to the pool. UpdateDataSource
// runs it before storing new settings.
Status BiBeSources::ValidateSource(const metadb::Ctx& ctx, const DBSettings& settings) {
  auto opened = deps_.pool->BuildConnection(ctx, settings);
  if (!opened.ok()) {
    return Error::New(400, kValidateFailed, {{"err", opened.error().Text()}},
                      fmt::format("根据配置无法生成数据库连接:{}", opened.error().Text()));
  }
  CloseOpened(*opened);
  return Ok();
}

// Refused kinds return before any connection is tried. After that the order is open, store, pool:
// the record must carry the result of the attempt, and the pool entry is made from the record as
// stored.
UpsertResult BiBeSources::SaveDatasource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req) {
  UpsertResult out;
  if (req.Type() == DBType::DS_Unknown) {
    out.store_status = Error::Plain("数据库类型未知");
    return out;
  }
  if (Internal(req.Type())) {
    out.store_status = Error::Plain("不允许手动创建内部数据源");
    return out;
  }
  DBDataSource src;
  src.id = req.id;
  src.project_id = req.project_id;
  src.config = req.config;
  src.name = req.name;
  src.remark = req.remark;

  auto opened = deps_.pool->BuildConnection(ctx, src.config);
  if (!opened.ok()) {
    log::Warn("创建数据源时连接失败: name={}, err={}", src.name, opened.error().Text());
    // A failed attempt is not the end: the record is still stored, with valid set to false, and
    // the caller sees the reason in conn_status.
    out.conn_status = opened.error();
  }
  src.valid = opened.ok();

  auto stored = deps_.sources->CreateDBDataSource(ctx, src);
  if (!stored.ok()) {
    out.store_status = stored.error();
    if (opened.ok()) CloseOpened(*opened);  // nothing keeps it
    return out;
  }
  out.source = *stored;
  if (opened.ok()) {
    log::Info("将可连接的连接保存到连接池: name={}", src.name);
    // Copied because the original is moved into the Connection below, and the failure branch still
    // needs its cancel.
    const OpenedConn handle = *opened;
    // A handle the pool refuses (failed ping) is closed here; one it does not keep it closes itself.
    if (!deps_.pool->StoreNewConnection(ctx, Connection(*stored, std::move(opened).value())).ok()) {
      CloseOpened(handle);
    }
  }
  return out;
}

UpsertResult BiBeSources::UpdateDataSource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req,
                                           const std::string& id) {
  UpsertResult out;
  if (Internal(req.Type())) {
    out.store_status = Error::Plain("不允许手动修改内部数据源");
    return out;
  }
  DBDataSource change;
  change.id = id;
  change.project_id = req.project_id;
  change.name = req.name;
  change.remark = req.remark;
  // A blank config means the settings stay as they are: no trial is made, conn_status keeps its
  // initial value and the pooled connection is left alone, so a mere rename does not interrupt
  // queries.
  const bool has_settings = !req.config.IsBlank();
  if (has_settings) {
    // A failed trial does not stop the update; the new settings are stored with valid set to
    // false.
    out.conn_status = ValidateSource(ctx, req.config);
    change.config = req.config;
    change.valid = out.conn_status.ok();
  }
  auto stored = deps_.sources->UpdateDBDataSource(ctx, req.project_id, id, change);
  if (!stored.ok()) {
    out.store_status = stored.error();
    return out;
  }
  stored->valid = change.valid;
  out.source = *stored;
  if (has_settings) {
    // Done only after the record is stored, since the old connection was opened with the old
    // settings. It comes before the rebuild, so that the drop cannot hit the new connection. If
    // the trial failed, nothing is built in its place.
    deps_.pool->MaybeDropConnection(req.project_id, id);
    if (change.valid) {
      DBDataSource again = *stored;
      // The pool is asked by project and source id, so the copy must carry the project id of this
      // request.
      again.project_id = req.project_id;
      (void)deps_.pool->BuildAndStore(ctx, again);
    }
    log::Info("更新数据库连接配置: sourceId={}, dropOnly={}", id, !change.valid);
  }
  return out;
}

Result<DBDataSource> BiBeSources::DeleteDataSource(const metadb::Ctx& ctx, const std::string& project_id,
                                                   const std::string& id) {
  // On failure this returns at once, so a source that could not be deleted keeps its connection.
  DS_ASSIGN_OR_RETURN(DBDataSource deleted, deps_.sources->DelDBDataSourceTx(ctx, project_id, id));
  log::Info("删除数据库连接: sourceId={}", id);
  deps_.pool->MaybeDropConnection(project_id, id);
  return deleted;
}

void BiBeSources::ReloadConnection(const metadb::Ctx& ctx, const std::string& project_id,
                                   const std::string& id) {
  // Dropped before the lookup, so that a source deleted elsewhere loses its connection too, and a
  // changed one does not go on with old settings.
  deps_.pool->MaybeDropConnection(project_id, id);
  auto found = deps_.sources->FindDataSourceById(ctx, project_id, id);
  // A record that comes back with another id is treated as not found.
  if (!found.ok() || found->id != id) {
    log::Info("数据库连接已移除 (其他实例的修改): sourceId={}", id);
    return;
  }
  DBDataSource source = *found;
  source.project_id = project_id;
  if (auto st = deps_.pool->BuildAndStore(ctx, source); !st.ok()) {
    log::Warn("按其他实例的修改重建数据库连接失败: sourceId={}, {}", id, st.error().Text());
    return;
  }
  log::Info("按其他实例的修改重建了数据库连接: sourceId={}", id);
}

Result<DBDataSource> BiBeSources::GetDataSourceById(const metadb::Ctx& ctx, const std::string& project_id,
                                                    const std::string& id) {
  return deps_.sources->FindDataSourceById(ctx, project_id, id);
}

// The id wins over the kind: id "7" with kind "k" filters by the id alone. With both empty the
// filter stays an empty object.
Result<std::vector<DBDataSource>> BiBeSources::FindDataSources(const metadb::Ctx& ctx,
                                                               const std::string& project_id,
                                                               const std::string& id,
                                                               const std::string& kind_name) {
  nlohmann::json filter = nlohmann::json::object();
  if (!id.empty())
    filter["id"] = id;
  else if (!kind_name.empty())
    filter["driverType"] = kind_name;
  return deps_.sources->FindDataSources(ctx, project_id, filter);
}

Result<std::vector<DBDataSource>> BiBeSources::QueryDBDataSources(const metadb::Ctx& ctx,
                                                                  const std::string& project_id,
                                                                  const nlohmann::json& filter) {
  return deps_.sources->FindDataSources(ctx, project_id, filter);
}

// With use_builtin set, the given id is ignored and kPredefinedID takes its place, also in the
// error text. The project id is passed on unchanged.
Result<Connection> BiBeSources::LoadUpConn(const std::string& project_id, const std::string& id,
                                           bool use_builtin) {
  const bool builtin = use_builtin || id == kPredefinedID;
  const std::string source_id = builtin ? kPredefinedID : id;
  auto c = deps_.pool->LoadConnection(project_id, source_id);
  if (!c) return Error::Plain(fmt::format("使用数据源配置无法创建可用连接:{}", source_id));
  return std::move(*c);
}

void BiBeSources::ClearCorruptAsync(const std::string& table, const std::string& id,
                                    const std::string& project_id, std::function<void()> cleared) {
  deps_.sources->ClearCorruptAsync(table, id, project_id, std::move(cleared));
}

}  // namespace ds::datasource
