// The rate-limit ring: independent Redis servers ("shards") named "0", "1", … in address order, each
// key owned by one shard. Placement is rendezvous (highest-random-weight) hashing over the shard
// names: every shard scores hash(name, key) and the highest wins, so the same names always place a
// key on the same shard, and removing one shard moves only that shard's keys. Thread-safe; Close()
// once at shutdown. A shard that turns out to be a Redis Cluster master follows its MOVED/ASK
// answers, so a ring over the masters of a cluster also works.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "redis/client.h"

namespace ds::redis {

struct RingOptions {
  std::vector<std::string> addrs;  // shard i is named std::to_string(i)
  std::string password;
  int db = 0;
  int pool_size = 0;  // per shard; 0: ten per CPU
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

class Ring {
 public:
  // Connects lazily: construction does not touch the network.
  explicit Ring(const RingOptions& options);
  ~Ring();

  // The name of the shard that owns `key`; empty when the ring has no shards.
  std::string ShardFor(std::string_view key) const;
  // The client of the shard that owns `key`, or an error when the ring has no shards.
  Result<Client*> ClientFor(std::string_view key) const;

  // The index of the shard that owns `key` (in address order); size() when the ring has no shards.
  size_t ShardIndexFor(std::string_view key) const;
  const RingOptions& options() const { return options_; }

  size_t size() const { return shards_.size(); }
  void Close();

 private:
  struct Shard {
    std::string name;
    uint64_t name_hash;
    std::unique_ptr<Client> client;
  };
  const Shard* Owner(std::string_view key) const;

  const RingOptions options_;
  std::vector<Shard> shards_;  // fixed after construction
};

}  // namespace ds::redis
