// A generic cell-rate (GCRA) limiter: one Lua script per request keeps a key's "theoretical arrival
// time" in Redis, so concurrent service instances share the count. The keys live on the rate-limit
// ring of separate servers, or in a Redis Cluster on the master serving each key's slot (so a lost
// master fails only the keys of its slots, and only until a replica takes over). Limit and burst are
// both `count` requests per second. Thread-safe.
//
// The HTTP and gRPC front ends call Allow(project + ":rate", Count) once per request: when
// `allowed` is false they answer "too many requests" and report `retry_after` as the delay; any
// error is a failure of the rate-limit store.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/loop_ref.h"
#include "common/result.h"
#include "redis/loop_pipe.h"
#include "redis/ring.h"

namespace ds::redis {

struct RateLimitResult {
  bool allowed = false;
  int64_t limit = 0;      // the count asked for
  int64_t remaining = 0;  // requests still allowed at once after this one
  // Until the next request would be allowed; -1 ms when this one was allowed (rounded up).
  std::chrono::milliseconds retry_after{-1};
  // Until the key is back at its full allowance (rounded up).
  std::chrono::milliseconds reset_after{0};
};

class ClusterClient;

class GcraLimiter {
 public:
  // Separate servers: each key is counted on its shard of `ring`.
  explicit GcraLimiter(std::shared_ptr<Ring> ring);
  // A Redis Cluster: each key is counted through `cluster`, which follows slot moves and failovers;
  // the event loops send to the key's master over their own pipes (address from the cluster's slot
  // map, password and timeouts from `pipe`).
  GcraLimiter(std::shared_ptr<ClusterClient> cluster, PipeSettings pipe);
  ~GcraLimiter();

  // Counts one request against `key`. `count` must be positive.
  Result<RateLimitResult> Allow(const std::string& key, int64_t count);

  // Allow for an event-loop thread: the script goes over the loop's own pipelined connection to the
  // key's shard and `done` is called on that thread (possibly at once) with the decision, or with
  // nullopt when it could not be decided that way (the connection failed or is backing off, a cluster
  // redirection or a slot map not loaded yet, an unexpected reply); Allow then gives the answer or
  // its error.
  using AsyncDone = std::function<void(std::optional<Result<RateLimitResult>>)>;
  void AllowAsync(const LoopRef& loop, const std::string& key, int64_t count, AsyncDone done);

  // Closes the ring or the cluster client; later calls fail.
  void Close();

 private:
  // The loop's pipe to the server that counts `key`; null when there is none to use now.
  LoopPipe* PipeFor(const LoopRef& loop, const std::string& key);

  std::shared_ptr<Ring> ring_;              // separate servers, or
  std::shared_ptr<ClusterClient> cluster_;  // a cluster
  std::unique_ptr<PipeDirectory> pipes_;    // the ring's shards in ring order
  PipeSettings cluster_pipe_;               // a cluster master's pipe, but for its address
  std::atomic<bool> closed_{false};
};

}  // namespace ds::redis
