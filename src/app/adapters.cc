#include "app/adapters.h"

namespace ds::app {

Result<http::RateDecision> GcraRateLimiter::Allow(const std::string& key, const http::RateLimit& limit) {
  auto r = limiter_->Allow(key, limit.rate > 0 ? limit.rate : 1);
  if (!r.ok()) return r.error();
  http::RateDecision d;
  d.allowed = r->allowed;
  d.remaining = r->remaining;
  d.retry_after = r->retry_after.count() < 0 ? std::chrono::milliseconds(0) : r->retry_after;
  d.reset_after = r->reset_after;
  return d;
}

}  // namespace ds::app
