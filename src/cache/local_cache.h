// LocalCache: the process-wide model cache of metadata rows (data groups, interfaces, datasets, field
// lists, views), keyed by CacheKey(project, category, id). Entries live a fixed lifetime; a clean-up
// thread removes expired ones every twice the lifetime. A primary key (one containing "/id=") may
// have related keys (an interface's key) that are dropped with it. Do() merges simultaneous loads of
// one key.
//
// Values are stored as std::any and handed out as they are, without copying: cache a
// std::shared_ptr<const T> and never modify what a reader got.
//
//   auto cache = std::make_shared<cache::LocalCache>(cache::LifetimeFromCacheSec(cfg.CacheSec));
//   auto key = cache::CacheKey(project, cache::kCategoryDataGroup, id);
//   auto v = cache->Do(key, [&]() -> Result<std::any> {
//     if (auto hit = cache->Get(key)) return *hit;
//     DS_ASSIGN_OR_RETURN(auto row, LoadFromDb(id));        // failures are not cached
//     auto value = std::make_shared<const DataGroup>(row);
//     cache->Set(key, value);
//     return std::any(value);
//   });
//   auto group = std::any_cast<std::shared_ptr<const DataGroup>>(v.value());
//
// Thread-safe. Reads are the hot path (every cached GET of a request): entries are split into shards
// by key hash, each behind a reader/writer lock, and the epoch is an atomic, so a warm Get takes one
// shared lock that readers of the same key do not queue on. Destroying the cache stops its clean-up
// thread.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace ds::cache {

using CacheCategory = std::string_view;
inline constexpr CacheCategory kCategoryDataGroup = "dg";
inline constexpr CacheCategory kCategoryDataInterface = "di";
inline constexpr CacheCategory kCategoryDataset = "dast";
inline constexpr CacheCategory kCategoryDatasetFields = "dsf";
inline constexpr CacheCategory kCategoryView = "view";

// "p1/dg/id=g1"; with a field name f: "p1/di/f=k".
std::string CacheKey(std::string_view project, CacheCategory category, std::string_view value,
                     std::string_view field = {});
inline std::string CacheKey(std::string_view project, CacheCategory category, std::string_view value,
                            const std::vector<std::string>& fields) {
  return CacheKey(project, category, value,
                  fields.empty() ? std::string_view() : std::string_view(fields[0]));
}

// CacheSec to lifetime: 0 or less gives 60 s, above 600 gives 600 s.
std::chrono::seconds LifetimeFromCacheSec(int64_t cache_sec);

class LocalCache {
 public:
  using Loader = std::function<Result<std::any>()>;

  explicit LocalCache(std::chrono::seconds lifetime, std::shared_ptr<const Clock> clock = DefaultClock(),
                      bool start_cleanup = true);
  ~LocalCache();
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  std::chrono::seconds lifetime() const { return lifetime_; }

  std::optional<std::any> Get(const std::string& key) const;
  // Whether a live entry is stored that stays live for at least `margin` more: a peek that copies
  // nothing and never loads. The margin lets a caller that decides now and reads a moment later still
  // find the entry (it can still be dropped by a Delete in between).
  bool Has(const std::string& key, std::chrono::milliseconds margin = std::chrono::milliseconds(0)) const;
  template <typename T>
  std::shared_ptr<const T> GetAs(const std::string& key) const {
    auto v = Get(key);
    if (!v) return nullptr;
    auto* p = std::any_cast<std::shared_ptr<const T>>(&*v);
    return p ? *p : nullptr;
  }
  // The value and its expiry time.
  std::optional<std::pair<std::any, Clock::TimePoint>> GetWithExpiration(const std::string& key) const;

  // Stores with the default lifetime, replacing any entry under the key.
  void Set(const std::string& key, std::any value);
  // Set for the answer "no such row": such entries are bounded in number (the oldest go first), so
  // reads of made-up ids cannot grow the cache without limit within one lifetime.
  void SetAbsent(const std::string& key, std::any value);
  static constexpr size_t kMaxAbsent = 10000;
  // Stores only when no live entry exists; false otherwise.
  bool Add(const std::string& key, std::any value);
  // Stores only when a live entry exists; false otherwise.
  bool Replace(const std::string& key, std::any value);
  // Removes the entry; a primary key also drops its related keys. The drop hook hears of it.
  void Delete(const std::string& key);
  // Delete for a drop another instance made: the drop hook does not hear of it.
  void DeleteFromPeer(const std::string& key);

  // Called with every key a Delete of this instance drops (whether or not it was stored here), so
  // the other instances can drop it too. Set once by the wiring, before the cache is shared.
  void SetDropHook(std::function<void(const std::string& key)> hook) { drop_hook_ = std::move(hook); }
  // Called with every key dropped here, whether this instance or another made the drop, and with
  // null when everything is dropped (Flush, a bypass), so that what was derived from the records can
  // go with them. Set once by the wiring, before the cache is shared.
  void SetDropObserver(std::function<void(const std::string* key)> observer) {
    drop_observer_ = std::move(observer);
  }
  // While bypassed the cache holds nothing: every read misses and every store is left out, so
  // readers go to the database. The wiring bypasses it while it cannot hear other instances' drops.
  void SetBypass(bool bypass);
  bool bypassed() const { return bypass_.load(std::memory_order_acquire); }
  // Stores value under primary and under each related key, and remembers the related keys.
  void SetDefaultWRel(const std::string& primary, const std::any& value,
                      const std::vector<std::string>& related);

  // Adds n to a live int64_t or double entry; fails when absent or not numeric.
  Result<int64_t> IncrementInt(const std::string& key, int64_t n);
  Result<double> IncrementFloat(const std::string& key, double n);
  Result<int64_t> DecrementInt(const std::string& key, int64_t n) { return IncrementInt(key, -n); }
  Result<double> DecrementFloat(const std::string& key, double n) { return IncrementFloat(key, -n); }

  // Removes expired entries (with the eviction hook); the clean-up thread calls it.
  void DeleteExpired();
  // Drops every entry (without the hook).
  void Flush();
  size_t ItemCount() const;                       // entries stored, expired ones not yet cleaned included
  std::map<std::string, std::any> Items() const;  // live entries

  // A copy read from the database races the changes committed while the read ran, and a change drops
  // its keys only after it committed. So a loader takes Epoch() before its read and stores the copy
  // with the *IfUnchanged calls: after any Delete or Flush since then the copy may predate a change,
  // and it is answered but not kept (the next reader loads the row again).
  std::uint64_t Epoch() const;
  bool SetIfUnchanged(const std::string& key, std::any value, std::uint64_t epoch);
  bool SetAbsentIfUnchanged(const std::string& key, std::any value, std::uint64_t epoch);
  bool SetDefaultWRelIfUnchanged(const std::string& primary, const std::any& value,
                                 const std::vector<std::string>& related, std::uint64_t epoch);

  // Single flight: while a loader for key runs, further calls wait and receive its value and error.
  Result<std::any> Do(const std::string& key, const Loader& loader);

 private:
  struct Entry {
    std::any value;
    Clock::TimePoint expires;
    bool absent = false;  // stored by SetAbsent
  };
  struct Flight {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<Result<std::any>> result GUARDED_BY(mu);
  };

  // A part of the entries. The epoch changes under the lock of the key's shard, and stores that
  // check it hold the same lock: a Delete and a store of one key are thus ordered, and a store that
  // comes after a Delete always sees the new epoch.
  struct alignas(64) Shard {  // own cache lines: readers of one shard do not slow another's
    mutable SharedMutex mu;
    std::unordered_map<std::string, Entry> entries GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& key) const;
  size_t ShardIndex(const std::string& key) const;

  bool Live(const Entry& e, Clock::TimePoint now) const { return now < e.expires; }
  void Drop(const std::string& key, bool notify);
  void OnEvicted(const std::string& key, bool notify = false);
  // Remembers an absent entry just stored and drops the oldest beyond kMaxAbsent.
  void TrackAbsent(const std::string& key) EXCLUDES(absent_mu_);
  void CleanupLoop();
  // Under the writer locks of the key's shard (several shards held at once; see ShardLocks).
  void StoreLocked(const std::string& key, Entry e) NO_THREAD_SAFETY_ANALYSIS;
  // Under the writer lock of s.
  void ClearLocked(Shard& s) NO_THREAD_SAFETY_ANALYSIS;
  template <typename T>
  Result<T> Increment(const std::string& key, T n, const char* type_name);

  const std::chrono::seconds lifetime_;
  std::shared_ptr<const Clock> clock_;

  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> epoch_{0};  // Delete and Flush calls so far
  std::atomic<bool> bypass_{false};
  std::function<void(const std::string&)> drop_hook_;      // set before use, then only read
  std::function<void(const std::string*)> drop_observer_;  // set before use, then only read

  // Taken before a shard lock, never while holding one.
  Mutex absent_mu_;
  std::deque<std::string> absent_order_ GUARDED_BY(absent_mu_);  // SetAbsent keys, oldest first

  mutable Mutex relation_mu_;
  std::unordered_map<std::string, std::vector<std::string>> relation_ GUARDED_BY(relation_mu_);

  // Only loads (cache misses) take it.
  Mutex flights_mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(flights_mu_);

  Mutex stop_mu_;
  CondVar stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;
  std::thread cleaner_;
};

// NewModelCache: the wiring's constructor, lifetime from CacheSec.
std::shared_ptr<LocalCache> NewModelCache(int64_t cache_sec);

}  // namespace ds::cache
