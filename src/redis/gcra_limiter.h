// A generic cell-rate (GCRA) limiter on the rate-limit ring: one Lua script per request keeps a
// key's "theoretical arrival time" in Redis, so concurrent service instances share the count.
// Limit and burst are both `count` requests per second. Thread-safe.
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

class PipeDirectory;

class GcraLimiter {
 public:
  explicit GcraLimiter(std::shared_ptr<Ring> ring);
  ~GcraLimiter();

  // Counts one request against `key`. `count` must be positive.
  Result<RateLimitResult> Allow(const std::string& key, int64_t count);

  // Allow for an event-loop thread: the script goes over the loop's own pipelined connection to the
  // key's shard and `done` is called on that thread (possibly at once) with the decision, or with
  // nullopt when it could not be decided that way (the connection failed or is backing off, a cluster
  // redirection, an unexpected reply); Allow then gives the answer or its error.
  using AsyncDone = std::function<void(std::optional<Result<RateLimitResult>>)>;
  void AllowAsync(const LoopRef& loop, const std::string& key, int64_t count, AsyncDone done);

  // Closes the ring; later calls fail.
  void Close();

 private:
  std::shared_ptr<Ring> ring_;
  std::unique_ptr<PipeDirectory> pipes_;  // the shards in ring order
  std::atomic<bool> closed_{false};
};

}  // namespace ds::redis
