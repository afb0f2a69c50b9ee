// BiBe: the BI back end's dataset operations — building a query handler for a dataset configuration
// (prepareHandler, with the closure of a union's dependencies and their common source), and the
// dataset lifecycle (create, change, delete, import, list, read), the fields of a dataset and its
// previews, with their operation-log entries; the JSON schema of a dataset and table-style queries.
// Built once by the wiring; thread-safe (it keeps no mutable state; stores, pool, logger and the
// background queue of the previews' after-work lock themselves).
//
//   auto be = std::make_shared<bi::BiBe>(bi::BiBeDeps{sources, platform, datasets, fields, relations,
//   oplog}); DS_ASSIGN_OR_RETURN(auto d, be->SaveDataset(ctx, trace, req));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bi/stores.h"
#include "cache/result_cache.h"
#include "common/work_queue.h"
#include "dataset/json_schema.h"
#include "datasource/bibe_sources.h"
#include "datasource/builtin_source.h"
#include "oplog/operation_logger.h"
#include "oplog/operation_trace.h"
#include "platform/platform_client.h"
#include "provider/namer.h"
#include "provider/provider.h"
#include "sql/gqb.h"
#include "sql/table_query.h"

namespace ds::bi {

using dataset::DataQueryConfig;
using dataset::DbDatasetCreateReq;
using dataset::FullDsInfo;

// Rows a dataset preview reads when nothing else is asked.
inline constexpr std::size_t kPreviewRows = 1000;
// Rows one page of a table-style query has at most, and when the query names no limit.
inline constexpr std::size_t kTableQueryRows = 1000;

struct BiBeDeps {
  std::shared_ptr<datasource::BiBeSources> sources;  // pooled connections
  // Confines a project's queries on the built-in source; null: caller-written SQL is refused there and
  // the service's own statements run in the project's namespace of the shared connection.
  std::shared_ptr<datasource::BuiltinScope> builtin;
  std::shared_ptr<platform::PlatformClient> platform;
  std::shared_ptr<DASTG> datasets;
  std::shared_ptr<DASTFG> fields;
  std::shared_ptr<DSRLG> relations;
  std::shared_ptr<oplog::OperationLogger> oplog;
  sql::TranslatorSettings translator;
  // Runs what a preview leaves behind after its answer; null: BiBe keeps a queue of its own.
  std::shared_ptr<WorkQueue> background;
  // Rows one dataset preview reads at most, whatever its caller asks (App.Preview.MaxRows).
  std::size_t preview_max_rows = kPreviewRows;
  // Rows one table-style query answers at most; a query without a limit gets this page size
  // (App.TableQuery.MaxRows; 0: the default).
  std::size_t table_query_max_rows = kTableQueryRows;
  // Bounds on the rows and bytes one query of a handler reads (App.Invoke.MaxRows, MaxBytesMB),
  // checked while the rows are read; 0: no bound.
  provider::ReadLimits read_limits;
  // Identical previews running at once run once, and with a lifetime (App.Preview.CacheSec) their
  // results are kept (null: every preview runs).
  std::shared_ptr<cache::ResultCache> results;
  std::chrono::seconds preview_lifetime{0};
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
  explicit BiBe(BiBeDeps deps);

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

  // `fullDsInfoByIds`: the datasets of the ids and of everything they depend on, with their fields.
  Result<std::vector<FullDsInfo>> FullDsInfoByIds(const Ctx& ctx, const std::string& project,
                                                  const std::vector<std::string>& ids);
  // `queryDsInfo`: the stored datasets of the ids (unknown ids dropped) with their fields.
  Result<std::vector<FullDsInfo>> QueryDsInfo(const Ctx& ctx, const std::string& project,
                                              const std::vector<std::string>& ids);

  // Fields and previews (bibe_fields.cc). Unknown datasets, blank configurations and failed test
  // queries are errors; every successful change writes its operation-log entry.
  Result<std::vector<DatasetField>> FieldsByTable(const Ctx& ctx, const std::string& project,
                                                  const std::string& id);
  Result<DatasetField> CreateCustomField(const Ctx& ctx, const oplog::OperationTrace& trace,
                                         dataset::FieldCreateReq req);
  // An empty change (or no field id) answers an empty field and changes nothing.
  Result<DatasetField> UpdateCustomField(const Ctx& ctx, const oplog::OperationTrace& trace,
                                         dataset::FieldUpdateReq req);
  Result<DatasetField> DeleteCustomField(const Ctx& ctx, const std::string& project,
                                         const oplog::OperationTrace& trace, const std::string& dataset_id,
                                         const std::string& field_id);
  Result<int64_t> UpdateBatchFields(const Ctx& ctx, const oplog::OperationTrace& trace,
                                    const dataset::FieldBatchUpdateReq& req);
  // The source's current columns, keeping the users' settings of the columns they replace.
  Result<std::vector<DatasetField>> ReloadFields(const Ctx& ctx, const oplog::OperationTrace& trace,
                                                 const dataset::FieldsReloadReq& req);
  // A stored dataset's checked fields and rows; afterwards its damage mark is cleared and a built-in
  // dataset's mode fixed in the background.
  // `fresh`: the caller asks for a fresh result (neither a kept one nor one already running).
  Result<dataset::DataPreview> DatasetPreview(const Ctx& ctx, const std::string& project,
                                              const std::string& id, bool fresh = false);
  // An unsaved configuration's columns and rows; nothing is stored.
  Result<dataset::DataPreview> DatasetLivePreview(const Ctx& ctx, const dataset::PreviewReq& req);

  // `preSaveFieldValidation`: runs the expression in a one-row query over the dataset.
  struct FieldValidation {
    std::size_t field_count = 0;  // fields the dataset had
    DatasetField described;       // the expression's result column
  };
  Result<FieldValidation> PreSaveFieldValidation(const Ctx& ctx, const std::string& project,
                                                 const std::string& id, const std::string& expression);

  // The JSON schema and the table-style queries of a dataset (bibe_table_query.cc).
  // `DatasetJSONSchema`: the schema of the dataset's fields; an unknown dataset or one without fields
  // gives a schema without columns. Only the field read fails.
  Result<dataset::ExtSchema> DatasetJSONSchema(const Ctx& ctx, const std::string& project,
                                               const std::string& dataset_id);
  // `QueryDatasetDataWOption`: the rows the options select, as a JSON array of objects keyed by
  // column key. Unknown column keys are an error and nothing runs; a flawed conversion is logged and
  // the query runs with what could be converted. Always paged: no limit gives the page size, a larger
  // one is cut to it. A blank dataset configuration answers an empty text.
  Result<std::string> QueryDatasetDataWOption(const Ctx& ctx, const std::string& project,
                                              const std::string& dataset_id, sql::AugmentQueryOption options);
  // The page size of table-style queries (App.TableQuery.MaxRows): most rows one answer has.
  std::size_t TableQueryPageRows() const { return deps_.table_query_max_rows; }

  DASTG& datasets() { return *deps_.datasets; }
  DASTFG& fields() { return *deps_.fields; }
  // Rows one dataset preview reads at most (App.Preview.MaxRows).
  std::size_t preview_max_rows() const { return deps_.preview_max_rows; }

  // Shared previews. Take PreviewEpoch() before reading the records a preview depends on; then
  // SharePreview runs `make` for the first of identical previews (same project and `key`) and hands
  // its result to those that arrive while it runs, and keeps it for the preview lifetime. Any change
  // of the project's BI records or data groups drops the kept previews.
  std::uint64_t PreviewEpoch() const;
  Result<dataset::DataPreview> SharePreview(const Ctx& ctx, const std::string& project,
                                            const std::string& key, std::uint64_t epoch, bool fresh,
                                            const std::function<Result<dataset::DataPreview>()>& make);

 private:
  // The connection a query on the built-in source runs on, after checking the tables the
  // configuration (and a union's datasets) name; `confined` tells whether caller-written SQL may run
  // on it.
  Result<datasource::Connection> BuiltinConnection(const std::string& project, const DataQueryConfig& config,
                                                   const std::vector<FullDsInfo>& infos,
                                                   datasource::Connection shared, bool& confined);
  // `stdEDTT`: replaces the query configuration of a dataset.
  Result<DatasetTable> ReplaceQueryConfig(const Ctx& ctx, DatasetEditReq& req);

  // The paging of a preview asking for `requested` rows (0: the standard number), under the cap.
  dataset::Paging PreviewPaging(std::size_t requested = 0) const;
  // The background part of a saved dataset's preview: clears its damage mark and fixes the mode of a
  // built-in dataset stored as direct. Runs after the answer; failures are only logged.
  void AfterPreview(const DatasetTable& d);

  BiBeDeps deps_;
};

}  // namespace ds::bi
