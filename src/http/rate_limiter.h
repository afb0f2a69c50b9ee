// The request-rate limiter the frame counts requests against (a generic cell-rate algorithm over the
// rate-limit Redis ring in production). Implementations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
};

}  // namespace ds::http
