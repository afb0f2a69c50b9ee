// The dataset stores over each project's metadata database: DASTG (datasets, and with them their
// fields and outgoing dependency records, which change inside the same transactions), DASTFG
// (dataset fields) and DSRLG (dependency records, read only).
//
// Rules they carry: names are unique per catalogue (checked before the write and, for concurrent
// writers, enforced by the unique key of the dataset table); a new query configuration or a deletion
// marks the dataset's views and direct dependents "dataset:" + its id; every multi-record change is one
// transaction and caches change only after the commit. Reads by id and single-dataset field lists go
// through the model cache with one load per key at a time; cached values are handed out as copies.
// A statement failing for a missing namespace, table or column migrates the project's dataset tables
// and runs once more. Thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cache/local_cache.h"
#include "common/result.h"
#include "dataset/records.h"
#include "dataset/requests.h"
#include "metadb/client.h"
#include "metadb/ctx.h"
#include "provider/provider.h"

namespace ds::bi {

using dataset::DatasetEditReq;
using dataset::DatasetField;
using dataset::DatasetRelation;
using dataset::DatasetTable;
using metadb::Ctx;

// Key/value update entries.
struct KV {
  std::string key;
  metadb::Value value;
};

// The modification formatter of update maps: entries in their stored forms (the JSON-valued "style"
// and "config" as JSON text), lastEdit set to now.
metadb::Row Changes(const nlohmann::ordered_json& updates);

// The filter of the records named `name` in the catalogue (an empty catalogue also matches records
// stored without one), other than the record `except_id` when given.
nlohmann::json NameInCatalog(const std::string& name, const std::string& catalog,
                             const std::string& except_id);

// Runs `op`; when it fails for a missing namespace, table or column, brings the project's dataset
// tables up to date and runs it once more (the second outcome counts).
Status WithMigration(metadb::Client& db, const Ctx& ctx, const std::string& project,
                     const std::function<Status()>& op);

class DSRLG {
 public:
  explicit DSRLG(std::shared_ptr<metadb::Client> db) : db_(std::move(db)) {}
  const char* TableName() const { return "dataset_relation"; }

  // Dependency records are written only by the dataset store's transactions.
  Status CreateRelations(const Ctx&, const std::string&, const std::string&, const std::vector<std::string>&);
  Result<int64_t> DelRelationsBatch(const Ctx&, const std::string&, const std::vector<KV>&);
  // All records of the project matching the filter (all when null): 160060001 on failure.
  Result<std::vector<DatasetRelation>> FindRelations(const Ctx& ctx, const std::string& project,
                                                     const nlohmann::json& filter = nullptr);

 private:
  std::shared_ptr<metadb::Client> db_;
};

class DASTFG {
 public:
  DASTFG(std::shared_ptr<metadb::Client> db, std::shared_ptr<cache::LocalCache> cache)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  const char* TableName() const { return "dataset_field"; }

  // One id: the cached list when there is one (whatever the sort), else read and cached. Several
  // ids: one uncached read. Sort values: true/positive ascending, false/negative descending.
  Result<std::vector<DatasetField>> FindDSFieldsByDsIds(const Ctx& ctx, const std::string& project,
                                                        const std::vector<std::string>& ids,
                                                        const nlohmann::json& sort = nullptr);
  Result<DatasetField> CreateCustomField(const Ctx& ctx, DatasetField f);
  Result<DatasetField> DelCustomField(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                      const std::string& field_id);
  Result<int64_t> DelFieldBatch(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                nlohmann::json& filter);
  Result<DatasetField> EditCustomField(const Ctx& ctx, const std::string& project,
                                       const std::string& field_id, nlohmann::ordered_json updates);
  Result<int64_t> BatchUpdateFieldsTx(const Ctx& ctx, const dataset::FieldBatchUpdateReq& req);
  // Replaces the original columns (computed fields stay) in one transaction.
  Result<std::vector<DatasetField>> ResetFieldsTx(const Ctx& ctx, const std::string& project,
                                                  const std::string& table_id,
                                                  std::vector<DatasetField> fields);

  void DropCache(const std::string& project, const std::string& table_id);

 private:
  Result<std::vector<DatasetField>> Read(const Ctx& ctx, const std::string& project, nlohmann::json filter,
                                         const nlohmann::json& sort);

  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<cache::LocalCache> cache_;
};

class DASTG {
 public:
  DASTG(std::shared_ptr<metadb::Client> db, std::shared_ptr<cache::LocalCache> cache)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  const char* TableName() const { return "dataset"; }

  // Name check, then one transaction: dependency records, live preview (unless the handler is
  // blank), the dataset, its fields. The record returned carries sql and args.
  Result<DatasetTable> CreateDatasetTx(const Ctx& ctx, DatasetTable d, provider::DsHandler& handler,
                                       const std::vector<std::string>& depends);
  // Marks dependents, deletes fields, own dependencies and the row. Returns the record read first
  // (also with an error).
  Result<DatasetTable> DelDatasetTx(const Ctx& ctx, const std::string& project, const std::string& id);
  // Name, catalogue, order, style, source and mode; the query configuration stays.
  Result<DatasetTable> EditDatasetInfo(const Ctx& ctx, const std::string& project, const DatasetEditReq& req);
  // A new query configuration: marks dependents, replaces fields and dependencies, stores config and sql.
  Result<DatasetTable> EditDatasetTx(const Ctx& ctx, const std::string& project, const DatasetEditReq& req,
                                     provider::DsHandler& handler, const std::vector<std::string>& depends);
  Result<DatasetTable> FindDatasetById(const Ctx& ctx, const std::string& project, const std::string& id);
  Result<std::vector<DatasetTable>> FindDatasetByIds(const Ctx& ctx, const std::string& project,
                                                     const std::vector<std::string>& ids);
  Status FindDatasets(const Ctx& ctx, const std::string& project, std::vector<DatasetTable>& out,
                      const nlohmann::json& filter);
  Result<int64_t> UpdateFields(const Ctx& ctx, const std::string& project, const std::string& id,
                               const std::vector<KV>& entries);
  // Forgets the cached record (after a change made outside this store).
  void DropCache(const std::string& project, const std::string& id);

 private:
  // Datasets named `name` in the catalogue, other than `except_id` when given.
  Result<int64_t> CountNamed(const Ctx& ctx, const std::string& project, const std::string& name,
                             const std::string& catalog, const std::string& except_id);
  // Checks name and catalogue of an update map (fills both in); the edit's duplicate answer.
  Status CheckEditName(metadb::Client& tx, const Ctx& ctx, const std::string& project,
                       const DatasetEditReq& req, metadb::Row& changes);
  // The duplicate answer of a failed write whose cause was the name's unique key, else `e`.
  Error NameConflict(const Ctx& ctx, const std::string& project, const Error& e, const std::string& name,
                     const std::string& catalog, const std::string& id, bool edit);
  Status MarkDependents(metadb::Client& tx, const Ctx& ctx, const std::string& project,
                        const std::string& id);
  void Reread(const Ctx& ctx, const std::string& project, const std::string& id, DatasetTable& out,
              bool drop_fields);

  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<cache::LocalCache> cache_;
};

}  // namespace ds::bi
