// DASTVG: the store of views in each project's metadata database (table dataset_view).
//
// View names are unique per catalogue: every create and rename counts the name first (for the
// answer the operation gives) and the table's unique name key refuses the second of two concurrent
// writers, which then gets the same answer. Reads by id go through the model cache with one load per
// key at a time (an unknown id is cached as an empty view); changes drop the entry. A statement that
// fails for a missing namespace, table or column migrates the project's dataset tables and runs once
// more. Thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bi/stores.h"
#include "cache/local_cache.h"
#include "common/result.h"
#include "metadb/client.h"
#include "metadb/ctx.h"
#include "view/records.h"

namespace ds::view {

using metadb::Ctx;

class DASTVG {
 public:
  DASTVG(std::shared_ptr<metadb::Client> db, std::shared_ptr<cache::LocalCache> cache)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  const char* TableName() const { return "dataset_view"; }

  // A new id and creation time; the dataset must exist and the name be free in the catalogue.
  Result<DatasetView> CreateViewTx(const Ctx& ctx, const std::string& project, DatasetView v);
  // The changes of the request in one transaction (name checked against the target catalogue); the
  // view read again afterwards. Nothing to change: a record with only the id.
  Result<DatasetView> EditView(const Ctx& ctx, const std::string& project, const ViewUpdateReq& req);
  // A record with only the id; 160070003 when no row was deleted.
  Result<DatasetView> DelView(const Ctx& ctx, const std::string& project, const std::string& id);
  // The cached or stored view; an empty view (no id) when there is none.
  Result<DatasetView> FindViewById(const Ctx& ctx, const std::string& project, const std::string& id);
  // The views matching the filter (all when null), in the database's order; not cached.
  Status FindViews(const Ctx& ctx, const std::string& project, std::vector<DatasetView>& out,
                   const nlohmann::json& filter);
  // Sets the columns (and lastEdit) of the view; no entries, no update.
  Result<int64_t> UpdateFields(const Ctx& ctx, const std::string& project, const std::string& id,
                               const std::vector<bi::KV>& entries);

  void DropCache(const std::string& project, const std::string& id);

 private:
  // Views named `name` in the catalogue, other than `except_id` when given.
  Result<int64_t> CountNamed(metadb::Client& db, const Ctx& ctx, const std::string& project,
                             const std::string& name, const std::string& catalog,
                             const std::string& except_id);
  // The duplicate answer of a write refused by the name key (a concurrent writer took the name), else e.
  Error NameConflict(const Ctx& ctx, const std::string& project, const Error& e, const std::string& name,
                     const std::string& catalog, const std::string& id, bool edit);

  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<cache::LocalCache> cache_;
};

}  // namespace ds::view
