// The process-wide cache of the access tokens "http" interfaces obtain, keyed by project, "__" and the
// owner id (the interface, or the group whose authorization it uses). Entries live for the lifetime the
// token request gave; a background sweep removes expired ones every 600 seconds. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/thread_annotations.h"

namespace ds::catalog {

class TokenCache {
 public:
  explicit TokenCache(std::shared_ptr<const Clock> clock = DefaultClock(),
                      std::chrono::seconds sweep_every = std::chrono::seconds(600));
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  static std::string Key(const std::string& project, const std::string& owner_id) {
    return project + "__" + owner_id;
  }

  std::optional<std::string> Get(const std::string& project, const std::string& owner_id) const;
  void Set(const std::string& project, const std::string& owner_id, std::string token,
           std::chrono::seconds ttl);
  void Drop(const std::string& project, const std::string& owner_id);
  // Removes expired entries (the sweep's work); returns how many went.
  size_t Sweep();
  size_t Size() const;

 private:
  struct Entry {
    std::string token;
    Clock::TimePoint expires;
  };

  std::shared_ptr<const Clock> clock_;
  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  CondVar wake_;
  std::thread sweeper_;
};

}  // namespace ds::catalog
