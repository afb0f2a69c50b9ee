#include "cache/local_cache.h"

namespace ds::cache {

std::string CacheKey(std::string_view project, CacheCategory category, std::string_view value,
                     std::string_view field) {
  std::string k;
  k.reserve(project.size() + category.size() + value.size() + field.size() + 6);
  k.append(project).append("/").append(category).append("/");
  if (field.empty())
    k.append("id");
  else
    k.append(field);
  k.append("=").append(value);
  return k;
}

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
    MutexLock lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.NotifyAll();
  if (cleaner_.joinable()) cleaner_.join();
}

void LocalCache::CleanupLoop() {
  const auto interval = lifetime_ * 2;
  for (;;) {
    {
      MutexLock lock(stop_mu_);
      if (stop_cv_.WaitFor(stop_mu_, interval, [this]() REQUIRES(stop_mu_) { return stop_; })) return;
    }
    DeleteExpired();
  }
}

std::optional<std::any> LocalCache::Get(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !Live(it->second)) return std::nullopt;
  return it->second.value;
}

std::optional<std::pair<std::any, Clock::TimePoint>> LocalCache::GetWithExpiration(
    const std::string& key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !Live(it->second)) return std::nullopt;
  return std::make_pair(it->second.value, it->second.expires);
}

void LocalCache::Set(const std::string& key, std::any value) {
  const auto expires = clock_->Now() + lifetime_;
  MutexLock lock(mu_);
  entries_[key] = Entry{std::move(value), expires};
}

void LocalCache::SetAbsent(const std::string& key, std::any value) {
  const auto expires = clock_->Now() + lifetime_;
  MutexLock lock(mu_);
  StoreAbsent(key, std::move(value), expires);
}

void LocalCache::StoreAbsent(const std::string& key, std::any value, Clock::TimePoint expires) {
  entries_[key] = Entry{std::move(value), expires, true};
  absent_order_.push_back(key);
  // The queue may name keys since replaced or expired; they only make the bound stricter.
  while (absent_order_.size() > kMaxAbsent) {
    auto it = entries_.find(absent_order_.front());
    if (it != entries_.end() && it->second.absent) entries_.erase(it);
    absent_order_.pop_front();
  }
}

bool LocalCache::Add(const std::string& key, std::any value) {
  const auto expires = clock_->Now() + lifetime_;
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && Live(it->second)) return false;
  entries_[key] = Entry{std::move(value), expires};
  return true;
}

bool LocalCache::Replace(const std::string& key, std::any value) {
  const auto expires = clock_->Now() + lifetime_;
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !Live(it->second)) return false;
  it->second = Entry{std::move(value), expires};
  return true;
}

void LocalCache::Delete(const std::string& key) {
  bool removed = false;
  {
    MutexLock lock(mu_);
    ++epoch_;  // also when nothing is stored: a load of the key may be running
    removed = entries_.erase(key) > 0;
  }
  if (removed) OnEvicted(key);  // outside the entry lock: it deletes further keys
}

void LocalCache::OnEvicted(const std::string& key) {
  if (key.find("/id=") == std::string::npos) return;
  std::vector<std::string> related;
  {
    MutexLock lock(relation_mu_);
    auto it = relation_.find(key);
    if (it == relation_.end()) return;
    related = it->second;  // the list stays until it is replaced
  }
  for (const auto& k : related) Delete(k);
}

std::uint64_t LocalCache::Epoch() const {
  MutexLock lock(mu_);
  return epoch_;
}

bool LocalCache::SetIfUnchanged(const std::string& key, std::any value, std::uint64_t epoch) {
  const auto expires = clock_->Now() + lifetime_;
  MutexLock lock(mu_);
  if (epoch_ != epoch) return false;
  entries_[key] = Entry{std::move(value), expires};
  return true;
}

bool LocalCache::SetAbsentIfUnchanged(const std::string& key, std::any value, std::uint64_t epoch) {
  const auto expires = clock_->Now() + lifetime_;
  MutexLock lock(mu_);
  if (epoch_ != epoch) return false;
  StoreAbsent(key, std::move(value), expires);
  return true;
}

bool LocalCache::SetDefaultWRelIfUnchanged(const std::string& primary, const std::any& value,
                                           const std::vector<std::string>& related, std::uint64_t epoch) {
  if (Epoch() != epoch) return false;
  if (!related.empty()) {
    // Recorded first, so a Delete of the primary that wins the race below still finds them.
    MutexLock lock(relation_mu_);
    relation_[primary] = related;
  }
  const auto expires = clock_->Now() + lifetime_;
  MutexLock lock(mu_);
  if (epoch_ != epoch) return false;
  entries_[primary] = Entry{value, expires};
  for (const auto& k : related) entries_[k] = Entry{value, expires};
  return true;
}

void LocalCache::SetDefaultWRel(const std::string& primary, const std::any& value,
                                const std::vector<std::string>& related) {
  Set(primary, value);
  if (related.empty()) return;
  {
    MutexLock lock(relation_mu_);
    relation_[primary] = related;
  }
  for (const auto& k : related) Set(k, value);
}

Result<int64_t> LocalCache::IncrementInt(const std::string& key, int64_t n) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !Live(it->second)) return Error::Plain("Item " + key + " not found");
  auto* p = std::any_cast<int64_t>(&it->second.value);
  if (!p) return Error::Plain("The value for " + key + " is not an int64");
  *p += n;
  return *p;
}

Result<double> LocalCache::IncrementFloat(const std::string& key, double n) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !Live(it->second)) return Error::Plain("Item " + key + " not found");
  auto* p = std::any_cast<double>(&it->second.value);
  if (!p) return Error::Plain("The value for " + key + " is not a float64");
  *p += n;
  return *p;
}

void LocalCache::DeleteExpired() {
  std::vector<std::string> evicted;
  {
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!Live(it->second)) {
        evicted.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& k : evicted) OnEvicted(k);
}

void LocalCache::Flush() {
  MutexLock lock(mu_);
  ++epoch_;
  entries_.clear();
}

size_t LocalCache::ItemCount() const {
  MutexLock lock(mu_);
  return entries_.size();
}

std::map<std::string, std::any> LocalCache::Items() const {
  std::map<std::string, std::any> out;
  MutexLock lock(mu_);
  for (const auto& [k, e] : entries_)
    if (Live(e)) out.emplace(k, e.value);
  return out;
}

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
  try {
    r = loader();
  } catch (const std::exception& e) {
    r = Error::Plain(e.what());
  }
  {
    MutexLock lock(flights_mu_);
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
