/*
 * Holds tokens in a map under one mutex while a thread removes expired ones at a fixed interval.
 * Get checks the expiry itself, so correctness does not depend on the sweep, which only frees
 * memory.
 */
#include "catalog/token_cache.h"

namespace ds::catalog {

TokenCache::TokenCache(std::shared_ptr<const Clock> clock, std::chrono::seconds sweep_every)
    : clock_(std::move(clock)) {
  sweeper_ = std::thread([this, sweep_every] {
    for (;;) {
      {
        MutexLock lock(mu_);
        // The inner scope drops the lock before Sweep(), which takes the same mutex.
        if (wake_.WaitFor(mu_, sweep_every, [this]() REQUIRES(mu_) { return stopping_; })) return;
      }
      Sweep();
    }
  });
}

TokenCache::~TokenCache() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  // Joined outside the lock, because the thread must take the mutex again to leave its wait.
  sweeper_.join();
}

std::optional<std::string> TokenCache::Get(const std::string& project, const std::string& owner_id) const {
  MutexLock lock(mu_);
  auto it = entries_.find(Key(project, owner_id));
  // Expiry is inclusive: a token set at 12:00:00 for 60 seconds is already gone at 12:01:00.
  if (it == entries_.end() || it->second.expires <= clock_->Now()) return std::nullopt;
  return it->second.token;
}

void TokenCache::Set(const std::string& project, const std::string& owner_id, std::string token,
                     std::chrono::seconds ttl) {
  MutexLock lock(mu_);
  entries_[Key(project, owner_id)] = Entry{std::move(token), clock_->Now() + ttl};
}

void TokenCache::Drop(const std::string& project, const std::string& owner_id) {
  MutexLock lock(mu_);
  entries_.erase(Key(project, owner_id));
}

size_t TokenCache::Sweep() {
  MutexLock lock(mu_);
  const auto now = clock_->Now();
  size_t n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires <= now) {
      it = entries_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t TokenCache::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace ds::catalog
