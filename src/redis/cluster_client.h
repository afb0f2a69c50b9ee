// A Redis Cluster client over hiredis: the slot map from CLUSTER SLOTS, commands sent to the node of
// their key's slot, MOVED and ASK redirections followed (MOVED also reloads the map, since the
// topology changed), a connection pool per node. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "redis/client.h"

namespace ds::redis {

namespace detail {
class NodePool;
}

class ClusterClient final : public Client {
 public:
  // options.addrs are the seed nodes; the map is loaded on first use.
  explicit ClusterClient(ClientOptions options);
  ~ClusterClient() override;

  Result<Reply> Do(const std::vector<std::string>& argv) override;
  void Close() override;
  // Reloads the slot map, then asks every master it names: the first failure is the error
  // ("redis cluster: <node>: <cause>"), including a node that reports a state other than ok.
  Status CheckReady() override;

  // Reads CLUSTER SLOTS from the first known node that answers and replaces the map.
  Status ReloadSlots();
  // The node ("host:port") serving `slot` in the current map; empty when unknown.
  std::string NodeForSlot(int slot);

 private:
  std::shared_ptr<detail::NodePool> PoolFor(const std::string& addr);
  Result<std::string> AddrFor(int slot);
  void NoteMoved(int slot, const std::string& addr);

  const ClientOptions options_;
  const int pool_size_;

  Mutex mu_;
  std::vector<std::string> slots_ GUARDED_BY(mu_);  // node address per slot
  std::map<std::string, std::shared_ptr<detail::NodePool>> pools_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;

  std::atomic<bool> reloading_{false};  // one reload at a time after MOVED; the others carry on
};

}  // namespace ds::redis
