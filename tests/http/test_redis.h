// A tiny hiredis adapter for the frame's tests: the revoked-token store and a GCRA rate limiter on
// one Redis server (the same algorithm the service's limiter runs, as one Lua script).
#pragma once

#include <mutex>
#include <string>

#include "auth/token_service.h"
#include "http/rate_limiter.h"

struct redisContext;

namespace ds::http::testing {

class TestRedis final : public auth::RevocationStore, public RateLimiter {
 public:
  // "host:port"; a server that does not answer makes every call fail.
  explicit TestRedis(const std::string& addr);
  ~TestRedis() override;

  Result<bool> Exists(const std::string& key) override;
  Result<RateDecision> Allow(const std::string& key, const RateLimit& limit) override;
  bool Set(const std::string& key, const std::string& value, int ttl_sec);
  bool Del(const std::string& key);

 private:
  bool Connected();
  std::mutex mu_;
  redisContext* ctx_ = nullptr;  // guarded by mu_
  std::string host_;
  int port_ = 0;
};

}  // namespace ds::http::testing
