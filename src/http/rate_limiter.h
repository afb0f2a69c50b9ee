// The request-rate limiter the frame counts requests against (a generic cell-rate algorithm over the
// rate-limit Redis ring in production). Implementations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/loop_ref.h"
#include "common/result.h"

namespace ds::http {

struct RateLimit {
  int64_t rate = 0;   // requests per period
  int64_t burst = 0;  // bucket size
  std::chrono::milliseconds period{1000};
};

struct RateDecision {
  bool allowed = false;
  int64_t remaining = 0;
  std::chrono::milliseconds retry_after{0};  // until one more request would be allowed (when refused)
  std::chrono::milliseconds reset_after{0};  // until the bucket is full again
};

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Counts one request against `key`.
  virtual Result<RateDecision> Allow(const std::string& key, const RateLimit& limit) = 0;
  // Allow for an event-loop thread: `done` is called on that thread (possibly at once) with the
  // decision, or with nullopt when this limiter cannot decide that way (Allow on a worker then does).
  using AsyncDone = std::function<void(std::optional<Result<RateDecision>>)>;
  virtual void AllowAsync(const LoopRef& loop, const std::string& key, const RateLimit& limit,
                          AsyncDone done) {
    (void)loop;
    (void)key;
    (void)limit;
    done(std::nullopt);
  }
};

}  // namespace ds::http
