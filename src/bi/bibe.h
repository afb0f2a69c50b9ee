// BiBe: the BI back end's dataset operations — building a query handler for a dataset configuration
// (prepareHandler, with the closure of a union's dependencies and their common source), and the
// dataset lifecycle (create, change, delete, import, list, read) with its operation-log entries.
// Built once by the wiring; thread-safe (it keeps no mutable state; stores, pool and logger lock
// themselves).
//
//   auto be = std::make_shared<bi::BiBe>(bi::BiBeDeps{sources, platform, datasets, fields, relations,
//   oplog}); DS_ASSIGN_OR_RETURN(auto d, be->SaveDataset(ctx, trace, req));
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bi/stores.h"
#include "datasource/bibe_sources.h"
#include "oplog/operation_logger.h"
#include "oplog/operation_trace.h"
#include "platform/platform_client.h"
#include "provider/namer.h"
#include "provider/provider.h"
#include "sql/gqb.h"

namespace ds::bi {

using dataset::DataQueryConfig;
using dataset::DbDatasetCreateReq;
using dataset::FullDsInfo;

struct BiBeDeps {
  std::shared_ptr<datasource::BiBeSources> sources;  // pooled connections
  std::shared_ptr<platform::PlatformClient> platform;
  std::shared_ptr<DASTG> datasets;
  std::shared_ptr<DASTFG> fields;
  std::shared_ptr<DSRLG> relations;
  std::shared_ptr<oplog::OperationLogger> oplog;
  sql::TranslatorSettings translator;
};

// The common source of a union's datasets: found when the running mode is set.
struct CommonSource {
  model::SyncMode mode = model::SYNC_Illegal;
  std::string data_source_id;
  std::string kind;
  bool found = false;
};
// `sameSouceDatasets`: scheduled and built-in datasets share mode 2 (any source, the first kept);
// direct datasets must share one source; unions are skipped; other kinds end the search.
CommonSource SameSourceDatasets(const std::vector<FullDsInfo>& datasets);

// `prepareHandlerErrLog`: the warning written when a handler could not be prepared.
void LogPrepareFailure(const Error& e, const DataQueryConfig& config, bool must_original,
                       const std::string& project);

class BiBe {
 public:
  explicit BiBe(BiBeDeps deps) : deps_(std::move(deps)) {}

  // `prepareHandler`: the handler of a configuration in a project; `must_original` runs the query on
  // the dataset's own source even when it is not in direct mode.
  Result<std::unique_ptr<provider::DsHandler>> PrepareHandler(bool must_original, const std::string& project,
                                                              DataQueryConfig config);
  std::shared_ptr<const provider::FieldNamer> NewFieldNamer(
      const std::string& project, const std::optional<dataset::BuiltinConfig>& config);

  Result<DatasetTable> SaveDataset(const Ctx& ctx, const oplog::OperationTrace& trace,
                                   DbDatasetCreateReq req);
  Result<DatasetTable> EditDataset(const Ctx& ctx, const oplog::OperationTrace& trace, DatasetEditReq req);
  Result<DatasetTable> DeleteDatasetTable(const Ctx& ctx, const oplog::OperationTrace& trace,
                                          const std::string& project, const std::string& id);
  // Import through the migration route: no query runs; the record keeps its id, view name and sql.
  Status DumpDataset(const Ctx& ctx, const std::string& project, DatasetTable table,
                     std::vector<DatasetField> fields);
  Result<std::vector<DatasetTable>> QueryDatasets(const Ctx& ctx, const std::string& project,
                                                  const nlohmann::json& filter);
  Result<DatasetTable> FindDatasetById(const Ctx& ctx, const std::string& project, const std::string& id);
  // Declared for callers that batch creates; it does nothing.
  Status BatchCreate(const std::vector<DbDatasetCreateReq>&) { return Ok(); }

  // `fullDsInfoByIds`: the datasets of the ids and of everything they depend on, with their fields.
  Result<std::vector<FullDsInfo>> FullDsInfoByIds(const Ctx& ctx, const std::string& project,
                                                  const std::vector<std::string>& ids);
  // `queryDsInfo`: the stored datasets of the ids (unknown ids dropped) with their fields.
  Result<std::vector<FullDsInfo>> QueryDsInfo(const Ctx& ctx, const std::string& project,
                                              const std::vector<std::string>& ids);

  DASTG& datasets() { return *deps_.datasets; }
  DASTFG& fields() { return *deps_.fields; }

 private:
  // `stdEDTT`: replaces the query configuration of a dataset.
  Result<DatasetTable> ReplaceQueryConfig(const Ctx& ctx, DatasetEditReq& req);

  BiBeDeps deps_;
};

}  // namespace ds::bi
