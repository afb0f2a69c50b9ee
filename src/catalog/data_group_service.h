// DataGroup: the data groups of a project. "db" groups are database data sources whose storage and
// connections go through the data-source lifecycle; "http" groups are stored directly in data_group.
// Rows read by id are cached in the model cache; changes drop the group's token-cache entry; every
// successful change writes its operation-log entry. Secrets are stored sealed (catalog/stored_secrets.h)
// and groups are read with them sealed; OpenSecrets opens them where they are used. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/local_cache.h"
#include "catalog/data_source_port.h"
#include "catalog/detail/parsed_row.h"
#include "catalog/token_cache.h"
#include "common/result.h"
#include "metadb/client.h"
#include "metadb/ctx.h"
#include "metadb/query_option.h"
#include "model/data_group.h"
#include "oplog/operation_logger.h"
#include "oplog/operation_trace.h"
#include "secrets/key_ring.h"

namespace ds::catalog {

template <typename T>
struct Page {
  int64_t count = 0;
  std::vector<T> items;

  // What list answers report: the total when the query counted it (withCount), else the rows found.
  int64_t Total() const { return count > 0 ? count : static_cast<int64_t>(items.size()); }
};

class DataGroupService {
 public:
  DataGroupService(std::shared_ptr<metadb::Client> db, std::shared_ptr<cache::LocalCache> cache,
                   std::shared_ptr<DataSourcePort> sources, std::shared_ptr<TokenCache> tokens,
                   std::shared_ptr<oplog::OperationLogger> oplog,
                   std::shared_ptr<const secrets::KeyRing> keys = nullptr);

  // Fills g.id with the final id.
  Status Create(const metadb::Ctx& ctx, const std::string& project, DataGroupSchema& g,
                const oplog::OperationTrace& trace);
  Result<int64_t> CreateMany(const metadb::Ctx& ctx, const std::string& project,
                             std::vector<DataGroupSchema>& gs, const oplog::OperationTrace& trace);
  Result<DataGroupSchema> Get(const metadb::Ctx& ctx, const std::string& project, const std::string& id);
  Result<Page<DataGroupSchema>> Query(const metadb::Ctx& ctx, const std::string& project,
                                      metadb::QueryOption option);
  Status Update(const metadb::Ctx& ctx, const std::string& project, const std::string& id, DataGroupSchema g,
                const oplog::OperationTrace& trace);
  Status Replace(const metadb::Ctx& ctx, const std::string& project, const std::string& id, DataGroupSchema g,
                 const oplog::OperationTrace& trace);
  Status Delete(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                const oplog::OperationTrace& trace);
  Status DeleteMany(const metadb::Ctx& ctx, const std::string& project, const metadb::QueryOption& option);
  Status ValidateDBSetting(const DBSettings& settings);
  // Opens the sealed secrets of a group read by Get or Query, for a caller that is given them in the
  // clear (the platform's own services).
  Status OpenSecrets(DataGroupSchema& g) const;

  // Whether Get of the group would answer from the model cache without a database read. Never loads
  // and never blocks: safe on a connection's I/O thread. A later Get may still read the database when
  // the entry expires or is dropped in between.
  bool Cached(const std::string& project, const std::string& id) const;
  // How long an entry must still live for Cached: the request runs a moment after the check.
  static constexpr std::chrono::milliseconds kCachedMargin{1000};

  // The stored row through the model cache (an id without a row reads as an empty group).
  Result<std::shared_ptr<const DataGroup>> GetRow(const metadb::Ctx& ctx, const std::string& project,
                                                  const std::string& id);

 private:
  // The cached row with its parsed form (loaded on a miss).
  Result<std::shared_ptr<const detail::ParsedRow<DataGroup, DataGroupSchema>>> GetEntry(
      const metadb::Ctx& ctx, const std::string& project, const std::string& id);
  Status CheckName(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                   const std::string& name);
  Status WriteResult(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                     const std::string& name, Status written);
  Status UpsertDataSource(const metadb::Ctx& ctx, const std::string& project, const DataGroupSchema& g);
  void DropCaches(const std::string& project, const std::string& id);

  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<cache::LocalCache> cache_;
  std::shared_ptr<DataSourcePort> sources_;
  std::shared_ptr<TokenCache> tokens_;
  std::shared_ptr<oplog::OperationLogger> oplog_;
  std::shared_ptr<const secrets::KeyRing> keys_;  // null: no key, secrets stored as given
};

// createTime filter values "YYYY-MM-DD hh:mm:ss" (local) become the stored time form; false when one
// does not parse.
bool NormalizeCreateTimeFilter(nlohmann::json& filter);

}  // namespace ds::catalog
