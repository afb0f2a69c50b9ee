// BiBeSources: the data-source part of the BI back end BiBe — the built-in source, the loading of
// every project's database sources into the pool at start-up, and the create, update, validate and
// delete operations that keep the pool in step with the stored records.
//
// Wiring (after the pool, the platform client and the metadata client exist):
//   auto pool = std::make_shared<datasource::Connections>();
//   auto sources = std::make_shared<datasource::DBDSG>(metadb_client);
//   DS_ASSIGN_OR_RETURN(auto be, datasource::BiBeSources::Init(
//       {platform, pool, sources, cfg.SQLDebug}, datasource::BuiltinSource(metadb_settings)));
//   ... servers started ...
//   auto stop = be->Start();     // blocks for at most the 10 s loading deadline
//   ... at shutdown: stop();     // closes every pooled connection
// Thread-safe: every operation may run concurrently with the others and with Start.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "datasource/conn_pool.h"
#include "datasource/dbdsg.h"
#include "platform/platform_client.h"

namespace ds::datasource {

struct BiBeSourcesDeps {
  std::shared_ptr<platform::PlatformClient> platform;
  std::shared_ptr<ConnPool> pool;
  std::shared_ptr<DBDSG> sources;
  bool sql_debug = false;  // previews also answer with their SQL
  // The deadline of the whole start-up loading.
  std::chrono::milliseconds load_deadline = std::chrono::seconds(10);
};

// The outcome of a create or update: the stored record, the connection (or validation) status and
// the storing status. Only the storing status decides whether the change failed.
struct UpsertResult {
  DBDataSource source;
  Status conn_status;
  Status store_status;
};

class BiBeSources {
 public:
  // Checks the built-in source's kind ("内置数据源类型不符合要求:%s") and stores its connection in the
  // pool ("内置数据源无法连接: %s"). Either failure stops start-up.
  static Result<std::unique_ptr<BiBeSources>> Init(BiBeSourcesDeps deps, const DBDataSource& builtin);

  // Loads every project's database sources into the pool (one task per distinct DSN, all under one
  // deadline) and returns the stop function, which closes every pooled connection.
  std::function<void()> Start();

  // Opens a connection with the settings and closes it again; status 400, code 160010023 on failure.
  Status ValidateSource(const metadb::Ctx& ctx, const DBSettings& settings);
  UpsertResult SaveDatasource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req);
  UpsertResult UpdateDataSource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req,
                                const std::string& id);
  // Marks the source's datasets corrupt, deletes it and drops its connection; the result carries the id.
  Result<DBDataSource> DeleteDataSource(const metadb::Ctx& ctx, const std::string& project_id,
                                        const std::string& id);
  Result<DBDataSource> GetDataSourceById(const metadb::Ctx& ctx, const std::string& project_id,
                                         const std::string& id);
  // Brings the pooled connection of one source in line with its stored settings after another
  // instance changed them: drops it, then builds it again when the source still exists.
  void ReloadConnection(const metadb::Ctx& ctx, const std::string& project_id, const std::string& id);
  // Sources of the project: the one with the id when given, else those of the kind name when given,
  // else all.
  Result<std::vector<DBDataSource>> FindDataSources(const metadb::Ctx& ctx, const std::string& project_id,
                                                    const std::string& id, const std::string& kind_name);
  Result<std::vector<DBDataSource>> QueryDBDataSources(const metadb::Ctx& ctx, const std::string& project_id,
                                                       const nlohmann::json& filter);
  // The pooled connection of a source (the built-in one when use_builtin or for its id); never opens
  // one: "使用数据源配置无法创建可用连接:%s" when the pool has none.
  Result<Connection> LoadUpConn(const std::string& project_id, const std::string& id, bool use_builtin);
  // Clears the corrupt mark of a dataset or view in the background; `cleared` runs after success.
  void ClearCorruptAsync(const std::string& table, const std::string& id, const std::string& project_id,
                         std::function<void()> cleared = nullptr);

  ConnPool& pool() { return *deps_.pool; }
  DBDSG& sources() { return *deps_.sources; }
  bool sql_debug() const { return deps_.sql_debug; }

 private:
  explicit BiBeSources(BiBeSourcesDeps deps) : deps_(std::move(deps)) {}
  std::vector<DBDataSource> CollectSources();

  BiBeSourcesDeps deps_;
};

}  // namespace ds::datasource
