// Adapts the Redis module to the frame: the revoked-token store (EXISTS prefix+token on the service's
// Redis client) and the GCRA limiter on the rate-limit ring. Header-only; include where the service
// is wired, which links ds_redis.
#pragma once

#include <memory>

#include "auth/token_service.h"
#include "http/rate_limiter.h"
#include "redis/client.h"
#include "redis/gcra_limiter.h"

namespace ds::http {

class RedisRevocationStore final : public auth::RevocationStore {
 public:
  explicit RedisRevocationStore(std::shared_ptr<redis::Client> client) : client_(std::move(client)) {}
  Result<bool> Exists(const std::string& key) override { return client_->Exists(key); }

 private:
  std::shared_ptr<redis::Client> client_;
};

class GcraRateLimiter final : public RateLimiter {
 public:
  explicit GcraRateLimiter(std::shared_ptr<redis::GcraLimiter> limiter) : limiter_(std::move(limiter)) {}
  // The ring's limiter counts `rate` per second with a burst of the same size.
  Result<RateDecision> Allow(const std::string& key, const RateLimit& limit) override {
    auto r = limiter_->Allow(key, limit.rate);
    if (!r.ok()) return r.error();
    RateDecision d;
    d.allowed = r->allowed;
    d.remaining = r->remaining;
    d.retry_after = r->retry_after;
    d.reset_after = r->reset_after;
    return d;
  }

 private:
  std::shared_ptr<redis::GcraLimiter> limiter_;
};

}  // namespace ds::http
