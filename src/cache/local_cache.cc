/*
 * Keeps values in memory under string keys for one fixed lifetime and merges simultaneous loads of
 * one key. A load runs through Do, which lets one caller run the loader; the loader notes the
 * epoch, reads, and stores through an IfUnchanged call, which refuses once a drop has moved the
 * epoch. Deletes go through Drop, which tells the hook and the observer and follows recorded
 * relations to further keys. Lock order matters: absent_mu_ comes before shard locks, several
 * shards are locked in index order, and callbacks run with no cache lock held.
 */
#include "cache/local_cache.h"

#include <algorithm>

namespace ds::cache {

std::string CacheKey(std::string_view project, CacheCategory category, std::string_view value,
                     std::string_view field) {
  std::string k;
  k.reserve(project.size() + category.size() + value.size() + field.size() + 6);
  k.append(project).append("/").append(category).append("/");
  // OnEvicted recognises a primary key by the "/id=" written here, so a change of this form must
  // be made there too.
  if (field.empty())
    k.append("id");
  else
    k.append(field);
  k.append("=").append(value);
  return k;
}

// The result is at least one second, which also keeps CleanupLoop, waiting twice the lifetime,
// from spinning.
std::chrono::seconds LifetimeFromCacheSec(int64_t cache_sec) {
  if (cache_sec <= 0) return std::chrono::seconds(60);
  if (cache_sec > 600) return std::chrono::seconds(600);
  return std::chrono::seconds(cache_sec);
}

std::shared_ptr<LocalCache> NewModelCache(int64_t cache_sec) {
  return std::make_shared<LocalCache>(LifetimeFromCacheSec(cache_sec));
}

LocalCache::LocalCache(std::chrono::seconds lifetime, std::shared_ptr<const Clock> clock, bool start_cleanup)
    : lifetime_(lifetime), clock_(std::move(clock)) {
  if (start_cleanup) cleaner_ = std::thread([this] { CleanupLoop(); });
}

LocalCache::~LocalCache() {
  {
    // Set under the mutex so that the cleaner cannot test stop_, miss the change and then sleep a
    // whole interval. The join below must finish before the shards it works on are destroyed.
    MutexLock lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.NotifyAll();
  if (cleaner_.joinable()) cleaner_.join();
}

void LocalCache::CleanupLoop() {
  // With a lifetime of 60 s a pass runs about every 120 s, so an entry can stay in memory for some
  // 180 s; readers test Live themselves and do not depend on the pass.
  const auto interval = lifetime_ * 2;
  for (;;) {
    {
      MutexLock lock(stop_mu_);
      if (stop_cv_.WaitFor(stop_mu_, interval, [this]() REQUIRES(stop_mu_) { return stop_; })) return;
    }
    DeleteExpired();
  }
}

size_t LocalCache::ShardIndex(const std::string& key) const {
  return std::hash<std::string>{}(key) % kShards;
}

LocalCache::Shard& LocalCache::ShardOf(const std::string& key) const {
  return shards_[ShardIndex(key)];
}

std::optional<std::any> LocalCache::Get(const std::string& key) const {
  if (bypassed()) return std::nullopt;
  const auto now = clock_->Now();
  Shard& s = ShardOf(key);
  ReaderLock lock(s.mu);
  auto it = s.entries.find(key);
  // An expired entry counts as a miss but stays stored, since the shared lock does not allow
  // erasing it.
  if (it == s.entries.end() || !Live(it->second, now)) return std::nullopt;
  return it->second.value;
}

bool LocalCache::Has(const std::string& key, std::chrono::milliseconds margin) const {
  if (bypassed()) return false;
  const auto now = clock_->Now() + margin;
  Shard& s = ShardOf(key);
  ReaderLock lock(s.mu);
  auto it = s.entries.find(key);
  return it != s.entries.end() && Live(it->second, now);
}

std::optional<std::pair<std::any, Clock::TimePoint>> LocalCache::GetWithExpiration(
    const std::string& key) const {
  if (bypassed()) return std::nullopt;
  const auto now = clock_->Now();
  Shard& s = ShardOf(key);
  ReaderLock lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end() || !Live(it->second, now)) return std::nullopt;
  return std::make_pair(it->second.value, it->second.expires);
}

void LocalCache::Set(const std::string& key, std::any value) {
  if (bypassed()) return;
  const auto expires = clock_->Now() + lifetime_;
  Shard& s = ShardOf(key);
  WriterLock lock(s.mu);
  // The fresh Entry has absent false, so a row stored over a "no such row" answer is no longer
  // removed by TrackAbsent.
  s.entries[key] = Entry{std::move(value), expires};
}

void LocalCache::SetAbsent(const std::string& key, std::any value) {
  if (bypassed()) return;
  const auto expires = clock_->Now() + lifetime_;
  {
    Shard& s = ShardOf(key);
    WriterLock lock(s.mu);
    s.entries[key] = Entry{std::move(value), expires, true};
  }
  // Called after the shard lock is released: TrackAbsent takes absent_mu_ and then shard locks,
  // and the opposite order here could deadlock.
  TrackAbsent(key);
}

void LocalCache::TrackAbsent(const std::string& key) {
  MutexLock lock(absent_mu_);
  absent_order_.push_back(key);
  // The queue may name keys since replaced or expired; they only make the bound stricter.
  while (absent_order_.size() > kMaxAbsent) {
    // A reference into the queue, so pop_front has to wait until the entry has been dealt with.
    const std::string& oldest = absent_order_.front();
    Shard& s = ShardOf(oldest);
    {
      WriterLock shard_lock(s.mu);
      auto it = s.entries.find(oldest);
      if (it != s.entries.end() && it->second.absent) s.entries.erase(it);
    }
    absent_order_.pop_front();
  }
}

bool LocalCache::Add(const std::string& key, std::any value) {
  if (bypassed()) return false;
  const auto now = clock_->Now();
  Shard& s = ShardOf(key);
  WriterLock lock(s.mu);
  auto it = s.entries.find(key);
  // An expired entry does not block the store. Check and store share one writer lock, so of two
  // simultaneous Adds only one succeeds.
  if (it != s.entries.end() && Live(it->second, now)) return false;
  s.entries[key] = Entry{std::move(value), now + lifetime_};
  return true;
}

bool LocalCache::Replace(const std::string& key, std::any value) {
  if (bypassed()) return false;
  const auto now = clock_->Now();
  Shard& s = ShardOf(key);
  WriterLock lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end() || !Live(it->second, now)) return false;
  it->second = Entry{std::move(value), now + lifetime_};
  return true;
}

void LocalCache::Delete(const std::string& key) {
  Drop(key, true);
}

void LocalCache::DeleteFromPeer(const std::string& key) {
  Drop(key, false);
}

void LocalCache::SetBypass(bool bypass) {
  // The flag changes before the flush; in the other order a Set could land between the two and
  // survive into the bypass.
  bypass_.store(bypass, std::memory_order_release);
  // Whatever was stored before a bypass may have missed drops; what a loader stored while the flag
  // changed is covered by the epoch Flush moves on.
  Flush();
}

// A key that is not stored still reaches the hook and observer and moves the epoch, but only a
// removed entry leads on to its related keys.
void LocalCache::Drop(const std::string& key, bool notify) {
  if (notify && drop_hook_) drop_hook_(key);
  bool removed = false;
  {
    Shard& s = ShardOf(key);
    WriterLock lock(s.mu);
    epoch_.fetch_add(1);  // also when nothing is stored: a load of the key may be running
    removed = s.entries.erase(key) > 0;
  }
  if (drop_observer_) drop_observer_(&key);
  if (removed) OnEvicted(key, notify);  // outside the entry lock: it deletes further keys
}

void LocalCache::OnEvicted(const std::string& key, bool notify) {
  if (key.find("/id=") == std::string::npos) return;
  // Copied so that relation_mu_ is free again before Drop, which can come back into this method
  // and lock it.
  std::vector<std::string> related;
  {
    MutexLock lock(relation_mu_);
    auto it = relation_.find(key);
    if (it == relation_.end()) return;
    related = it->second;  // the list stays until it is replaced
  }
  for (const auto& k : related) Drop(k, notify);
}

std::uint64_t LocalCache::Epoch() const {
  return epoch_.load();
}

// One epoch serves all keys: a loader of A that noted 7 gets false here if B was deleted meanwhile
// and the epoch is 8. The caller still has its value; it is just not kept.
bool LocalCache::SetIfUnchanged(const std::string& key, std::any value, std::uint64_t epoch) {
  if (bypassed()) return false;
  const auto expires = clock_->Now() + lifetime_;
  Shard& s = ShardOf(key);
  WriterLock lock(s.mu);
  if (epoch_.load() != epoch) return false;
  s.entries[key] = Entry{std::move(value), expires};
  return true;
}

bool LocalCache::SetAbsentIfUnchanged(const std::string& key, std::any value, std::uint64_t epoch) {
  if (bypassed()) return false;
  const auto expires = clock_->Now() + lifetime_;
  {
    Shard& s = ShardOf(key);
    WriterLock lock(s.mu);
    if (epoch_.load() != epoch) return false;
    s.entries[key] = Entry{std::move(value), expires, true};
  }
  TrackAbsent(key);
  return true;
}

namespace {

// Holds the writer locks of several shards, taken in index order (the one order every multi-shard
// holder uses, so two of them cannot deadlock). The analysis cannot follow a runtime set of locks.
class ShardLocks {
 public:
  // The mutexes must be distinct as well as ordered, because locking one twice would block the
  // thread on itself.
  explicit ShardLocks(std::vector<SharedMutex*> mus) NO_THREAD_SAFETY_ANALYSIS : mus_(std::move(mus)) {
    for (auto* m : mus_) m->Lock();
  }
  ~ShardLocks() NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = mus_.rbegin(); it != mus_.rend(); ++it) (*it)->Unlock();
  }
  ShardLocks(const ShardLocks&) = delete;
  ShardLocks& operator=(const ShardLocks&) = delete;

 private:
  std::vector<SharedMutex*> mus_;
};

}  // namespace

bool LocalCache::SetDefaultWRelIfUnchanged(const std::string& primary, const std::any& value,
                                           const std::vector<std::string>& related, std::uint64_t epoch) {
  // A cheap early exit; the check that counts is repeated below under the shard locks.
  if (bypassed() || Epoch() != epoch) return false;
  if (!related.empty()) {
    // Recorded first, so a Delete of the primary that wins the race below still finds them.
    MutexLock lock(relation_mu_);
    relation_[primary] = related;
  }
  const auto expires = clock_->Now() + lifetime_;
  // All or nothing: every key's shard is held while the epoch is checked, so no Delete of any of
  // them can fall between the check and the stores.
  std::vector<size_t> idx{ShardIndex(primary)};
  for (const auto& k : related) idx.push_back(ShardIndex(k));
  std::sort(idx.begin(), idx.end());
  // Keys may share a shard: indexes 9, 3, 9 become 3, 9, so each mutex is locked once.
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  std::vector<SharedMutex*> mus;
  for (size_t i : idx) mus.push_back(&shards_[i].mu);
  ShardLocks lock(std::move(mus));
  if (epoch_.load() != epoch) return false;
  StoreLocked(primary, Entry{value, expires});
  // The related entries get the primary's expiry time, so all of them run out together.
  for (const auto& k : related) StoreLocked(k, Entry{value, expires});
  return true;
}

void LocalCache::StoreLocked(const std::string& key, Entry e) {
  ShardOf(key).entries[key] = std::move(e);
}

// Stores key after key, each under its own lock and without an epoch check, so a reader may find
// the primary before its related keys.
void LocalCache::SetDefaultWRel(const std::string& primary, const std::any& value,
                                const std::vector<std::string>& related) {
  if (bypassed()) return;
  Set(primary, value);
  if (related.empty()) return;
  {
    MutexLock lock(relation_mu_);
    relation_[primary] = related;
  }
  for (const auto& k : related) Set(k, value);
}

template <typename T>
Result<T> LocalCache::Increment(const std::string& key, T n, const char* type_name) {
  const auto now = clock_->Now();
  Shard& s = ShardOf(key);
  WriterLock lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end() || !Live(it->second, now)) return Error::Plain("Item " + key + " not found");
  // The cast needs the exact stored type: a plain int fails in IncrementInt. The addition happens
  // in place, so the entry keeps its expiry time.
  auto* p = std::any_cast<T>(&it->second.value);
  if (!p) return Error::Plain("The value for " + key + " is not " + type_name);
  *p += n;
  return *p;
}

Result<int64_t> LocalCache::IncrementInt(const std::string& key, int64_t n) {
  return Increment<int64_t>(key, n, "an int64");
}

Result<double> LocalCache::IncrementFloat(const std::string& key, double n) {
  return Increment<double>(key, n, "a float64");
}

void LocalCache::DeleteExpired() {
  // Keys are collected first because OnEvicted can drop keys in any shard, which would deadlock
  // while this loop holds a shard lock.
  std::vector<std::string> evicted;
  const auto now = clock_->Now();
  for (Shard& s : shards_) {
    WriterLock lock(s.mu);
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      if (!Live(it->second, now)) {
        evicted.push_back(it->first);
        it = s.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Expiry is local, so the drop hook is not told. The expired keys leave the epoch alone, but
  // related keys go through Drop and move it.
  for (const auto& k : evicted) OnEvicted(k);
}

void LocalCache::Flush() {
  {
    std::vector<SharedMutex*> mus;
    for (Shard& s : shards_) mus.push_back(&s.mu);
    // With all shards held, no epoch-checked store can slip in between the new epoch and the
    // clearing.
    ShardLocks lock(std::move(mus));
    epoch_.fetch_add(1);
    for (Shard& s : shards_) ClearLocked(s);
  }
  if (drop_observer_) drop_observer_(nullptr);
}

void LocalCache::ClearLocked(Shard& s) {
  s.entries.clear();
}

size_t LocalCache::ItemCount() const {
  size_t n = 0;
  // Shards are counted one at a time, so under concurrent writes the sum need not match any single
  // moment.
  for (const Shard& s : shards_) {
    ReaderLock lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

std::map<std::string, std::any> LocalCache::Items() const {
  std::map<std::string, std::any> out;
  const auto now = clock_->Now();
  for (const Shard& s : shards_) {
    ReaderLock lock(s.mu);
    for (const auto& [k, e] : s.entries)
      if (Live(e, now)) out.emplace(k, e.value);
  }
  return out;
}

// The loader must not call Do for its own key, as it would wait for itself. It should try Get
// first, since a caller arriving just after a flight ended becomes a new leader.
Result<std::any> LocalCache::Do(const std::string& key, const Loader& loader) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    MutexLock lock(flights_mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      leader = true;
    }
  }
  if (!leader) {
    MutexLock lock(flight->mu);
    flight->cv.Wait(flight->mu, [&]() REQUIRES(flight->mu) { return flight->done; });
    return *flight->result;
  }
  Result<std::any> r = Error::Plain("loader did not run");
  // A std::exception becomes an error result, so the steps below still run and the waiting callers
  // are released with that error.
  try {
    r = loader();
  } catch (const std::exception& e) {
    r = Error::Plain(e.what());
  }
  {
    MutexLock lock(flights_mu_);
    // Removed before the result is published: later callers start a new load, while those already
    // waiting hold the flight through their shared_ptr.
    flights_.erase(key);
  }
  {
    MutexLock lock(flight->mu);
    flight->result = r;
    flight->done = true;
  }
  flight->cv.NotifyAll();
  return r;
}

}  // namespace ds::cache
