// Project system variables for templates: looked up in the shared cache (the platform's Redis),
// then through the platform client, and remembered in this process for 60 seconds.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "common/result.h"
#include "common/synchronized.h"
#include "platform/platform_client.h"

namespace ds::tmpl {

// A key-value store shared by the service's instances; the wiring backs it with the Redis client.
class SharedCache {
 public:
  virtual ~SharedCache() = default;
  // The value, or nothing when the key is absent.
  virtual Result<std::optional<std::string>> Get(const std::string& key) = 0;
  virtual Status Set(const std::string& key, const std::string& value, std::chrono::seconds ttl) = 0;
};

class SystemVariables {
 public:
  static constexpr std::chrono::seconds kMemoLifetime{60};

  // platform is required; cache may be null (no shared cache); clock null: the system clock.
  SystemVariables(platform::PlatformClient* platform, SharedCache* cache,
                  std::shared_ptr<const Clock> clock = nullptr);

  // The variable record (an object with at least "value").
  Result<nlohmann::json> Get(const std::string& project, const std::string& name);

  // The shared-cache key of a variable.
  static std::string CacheKey(const std::string& project, const std::string& name);

 private:
  struct Memo {
    nlohmann::json record;
    Clock::TimePoint expires;
  };
  void Remember(const std::string& key, const nlohmann::json& record);

  platform::PlatformClient* platform_;
  SharedCache* cache_;
  std::shared_ptr<const Clock> clock_;
  Synchronized<std::unordered_map<std::string, Memo>> memo_;  // by CacheKey
};

}  // namespace ds::tmpl
