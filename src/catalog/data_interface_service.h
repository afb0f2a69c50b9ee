// DataInterface: the keyed data interfaces of a project (table data_interface). Rows are cached by id
// with a related entry by key, so invocation lookups by key stay off the database; changes drop the
// interface's token-cache entry; successful changes write their operation-log entry. Secrets are stored
// sealed (catalog/stored_secrets.h): Get and Query answer them sealed, GetByKey (the invocation's
// lookup, which sends them) opens those of the interface and its group. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache/local_cache.h"
#include "catalog/data_group_service.h"
#include "catalog/data_interface.h"
#include "catalog/detail/parsed_row.h"
#include "catalog/token_cache.h"
#include "metadb/client.h"
#include "oplog/operation_logger.h"
#include "secrets/key_ring.h"

namespace ds::catalog {

class DataInterfaceService {
 public:
  DataInterfaceService(std::shared_ptr<metadb::Client> db, std::shared_ptr<cache::LocalCache> cache,
                       std::shared_ptr<DataGroupService> groups, std::shared_ptr<TokenCache> tokens,
                       std::shared_ptr<oplog::OperationLogger> oplog,
                       std::shared_ptr<const secrets::KeyRing> keys = nullptr);

  Status Create(const metadb::Ctx& ctx, const std::string& project, DataInterfaceSchema& s,
                const oplog::OperationTrace& trace);
  Result<int64_t> CreateMany(const metadb::Ctx& ctx, const std::string& project,
                             std::vector<DataInterfaceSchema>& items, const oplog::OperationTrace& trace);
  Result<DataInterfaceSchema> Get(const metadb::Ctx& ctx, const std::string& project, const std::string& id);
  // Whether Get would answer from the model cache (the interface's row and its group's) without a
  // database read. Never loads and never blocks.
  bool Cached(const std::string& project, const std::string& id) const;
  // The lookup of invocation, with the secrets of the interface and its group opened; an unknown key
  // gives an interface with an empty id.
  Result<DataInterfaceSchema> GetByKey(const metadb::Ctx& ctx, const std::string& project,
                                       const std::string& key);
  Result<Page<DataInterfaceSchema>> Query(const metadb::Ctx& ctx, const std::string& project,
                                          metadb::QueryOption option);
  Status Update(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                DataInterfaceSchema s, const oplog::OperationTrace& trace);
  Status Replace(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                 DataInterfaceSchema s, const oplog::OperationTrace& trace);
  Status Delete(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                const oplog::OperationTrace& trace);
  Status DeleteMany(const metadb::Ctx& ctx, const std::string& project, const metadb::QueryOption& option);
  // Opens the sealed secrets of an interface read by Get or Query and of its group, for a caller that is
  // given them in the clear (the platform's own services).
  Status OpenSecrets(DataInterfaceSchema& s) const;

 private:
  Status CreateOne(const metadb::Ctx& ctx, const std::string& project, DataInterfaceSchema& s,
                   const oplog::OperationTrace* trace);
  Error WriteError(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                   const DataInterfaceSchema& s, const Error& written);
  Status CheckKey(const metadb::Ctx& ctx, const std::string& project, const std::string& id,
                  const std::string& key);
  Status CheckName(const metadb::Ctx& ctx, const std::string& project, const std::string& group_id,
                   const std::string& id, const std::string& name);
  // The cached row with its parsed form (loaded on a miss).
  Result<std::shared_ptr<const detail::ParsedRow<DataInterface, DataInterfaceSchema>>> GetEntry(
      const metadb::Ctx& ctx, const std::string& project, const std::string& id);
  void CacheRow(const std::string& project, DataInterface row);
  Result<DataInterfaceSchema> WithGroup(const metadb::Ctx& ctx, const std::string& project,
                                        const detail::ParsedRow<DataInterface, DataInterfaceSchema>& entry,
                                        int group_error_code);
  // The interface with its secrets and its group's opened.
  Result<DataInterfaceSchema> Opened(Result<DataInterfaceSchema> s) const;

  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<cache::LocalCache> cache_;
  std::shared_ptr<DataGroupService> groups_;
  std::shared_ptr<TokenCache> tokens_;
  std::shared_ptr<oplog::OperationLogger> oplog_;
  std::shared_ptr<const secrets::KeyRing> keys_;  // null: no key, secrets stored as given
};

}  // namespace ds::catalog
