#include "script/detail/engine_cache.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "script/errors.h"

namespace ds::script::detail {

EngineCache::EngineCache(ScriptRunnerOptions options, std::shared_ptr<const Libraries> libraries,
                         SharedContext* shared)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : DefaultClock()),
      libraries_(std::move(libraries)),
      watchdog_(std::make_shared<Timer>()),
      shared_(shared) {
  if (options_.background_sweep && !shared_) sweeper_ = std::thread([this] { SweepLoop(); });
}

EngineCache::~EngineCache() {
  Stop();
  std::unordered_map<std::string, Entry> entries;
  {
    MutexLock lock(mu_);
    entries.swap(entries_);
  }
  // Engines still preparing are waited for here, so none outlives the watchdog it uses.
  for (auto& [script, entry] : entries) entry.engine.wait();
}

void EngineCache::Stop() {
  {
    MutexLock lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.NotifyAll();
  if (sweeper_.joinable()) sweeper_.join();
}

Result<std::shared_ptr<Engine>> EngineCache::Get(const std::string& script, std::optional<TimePoint> until) {
  const std::string& key = script;
  std::optional<std::promise<Result<std::shared_ptr<Engine>>>> promise;  // made only to prepare
  Prepared prepared;
  Prepared expired;  // released outside the lock: destroying an engine joins its thread
  Prepared evicted;
  bool mine = false;
  bool ready = false;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    // An engine idle beyond the expiry is gone whether or not the sweep has run: its state and the
    // effects of its top-level code must not outlive the expiry.
    if (it != entries_.end() && Expired(it->second, clock_->Now())) {
      expired = std::move(it->second.engine);
      entries_.erase(it);
      it = entries_.end();
    }
    if (it == entries_.end()) {
      if (options_.max_engines > 0 && entries_.size() >= options_.max_engines) {
        evicted = TakeLeastRecentlyUsed(key);
      }
      prepared = promise.emplace().get_future().share();
      entries_.emplace(key, Entry{prepared, clock_->Now()});
      mine = true;
    } else {
      it->second.last_used = clock_->Now();
      prepared = it->second.engine;
      ready = prepared.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
  }
  evicted = {};  // the bound's victim goes before this script's engine is made
  // The common case, a prepared engine: one trip through the lock that every run takes.
  if (ready) return prepared.get();
  if (mine) {
    EngineLimits limits{options_.run_timeout, options_.heap_limit_bytes, options_.log_sink};
    const auto start = std::chrono::steady_clock::now();
    auto engine = Engine::Prepare(libraries_, watchdog_, limits, script, shared_);
    if (options_.on_prepared) options_.on_prepared(std::chrono::steady_clock::now() - start, engine.ok());
    // A failed preparation is not cached: callers already waiting share its answer, the next one
    // prepares again (top-level code may depend on the time or on what it requires).
    if (!engine.ok()) {
      MutexLock lock(mu_);
      entries_.erase(key);  // still this preparation's entry: one not ready never expires
    }
    promise->set_value(std::move(engine));
  }
  if (until && prepared.wait_until(*until) != std::future_status::ready) return errors::Run(kTimedOut);
  auto result = prepared.get();
  MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) it->second.last_used = clock_->Now();
  return result;
}

bool EngineCache::Expired(const Entry& e, Clock::TimePoint now) const {
  const bool ready = e.engine.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  return ready && now - e.last_used > options_.idle_expiry;
}

EngineCache::Prepared EngineCache::TakeLeastRecentlyUsed(const std::string& keep) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // One still being prepared has callers waiting for it: it is not a candidate.
    if (it->first == keep ||
        it->second.engine.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      continue;
    }
    if (oldest == entries_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
  }
  if (oldest == entries_.end()) return {};
  Prepared taken = std::move(oldest->second.engine);
  entries_.erase(oldest);
  return taken;
}

bool EngineCache::EvictLeastRecentlyUsed(const std::string& keep) {
  Prepared taken;  // released outside the lock: destroying an engine joins its thread
  {
    MutexLock lock(mu_);
    taken = TakeLeastRecentlyUsed(keep);
  }
  return taken.valid();
}

bool EngineCache::Contains(const std::string& script) const {
  MutexLock lock(mu_);
  return entries_.count(script) != 0;
}

void EngineCache::Sweep() {
  std::vector<Prepared> expired;  // released outside the lock: destroying an engine joins its thread
  {
    MutexLock lock(mu_);
    const auto now = clock_->Now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (Expired(it->second, now)) {
        expired.push_back(std::move(it->second.engine));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!expired.empty()) log::Debug("脚本引擎缓存清理: {} 个", expired.size());
}

std::size_t EngineCache::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

void EngineCache::SweepLoop() {
  UniqueLock lock(mu_);
  while (!stop_) {
    if (cv_.WaitFor(mu_, options_.sweep_interval, [this]() REQUIRES(mu_) { return stop_; })) break;
    lock.Unlock();
    Sweep();
    lock.Lock();
  }
}

}  // namespace ds::script::detail
