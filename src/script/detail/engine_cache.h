// The prepared engines by script text, with idle expiry, a bound on their number and the background
// sweep. An entry expires 300 s (the idle expiry) after its last use: Get never hands out an expired
// engine, the sweep only frees the memory of those nobody asked for. Past the bound (max_engines) the
// least recently used prepared engine goes, so scripts made from templates (one text per value) do
// not pile up engines and their threads. Thread-safe. A script being prepared is prepared once:
// callers arriving meanwhile wait for the same result (until their deadline); a failed preparation
// is not kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "script/detail/engine.h"
#include "script/script_runner.h"

namespace ds::script::detail {

class EngineCache {
 public:
  // With a shared context, engines are prepared in it and everything (the sweep included, there is no
  // background one then) happens on the context's thread.
  EngineCache(ScriptRunnerOptions options, std::shared_ptr<const Libraries> libraries,
              SharedContext* shared = nullptr);
  ~EngineCache();

  using TimePoint = std::chrono::steady_clock::time_point;
  // The prepared engine of script; a caller waiting for another caller's preparation gives up at
  // `until` with "script timed out".
  Result<std::shared_ptr<Engine>> Get(const std::string& script, std::optional<TimePoint> until = {});
  void Sweep();
  std::size_t Size() const;
  bool Contains(const std::string& script) const;
  // Drops the least recently used prepared engine other than `keep`; false when there is none.
  bool EvictLeastRecentlyUsed(const std::string& keep = {});
  void Stop();
  const std::string& PackagesDir() const { return libraries_->dir; }
  const ScriptRunnerOptions& options() const { return options_; }

 private:
  using Prepared = std::shared_future<Result<std::shared_ptr<Engine>>>;
  struct Entry {
    Prepared engine;
    Clock::TimePoint last_used;
  };
  // Ready and unused for longer than the idle expiry. Called with mu_ held.
  bool Expired(const Entry& e, Clock::TimePoint now) const;
  // Takes the least recently used ready entry out (other than `keep`); an invalid future when none.
  Prepared TakeLeastRecentlyUsed(const std::string& keep) REQUIRES(mu_);
  void SweepLoop();

  ScriptRunnerOptions options_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const Libraries> libraries_;
  std::shared_ptr<Timer> watchdog_;
  SharedContext* const shared_;

  mutable Mutex mu_;
  // Keyed by the text itself: hashing it is cheaper than a digest on every run.
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  CondVar cv_;
  std::thread sweeper_;
};

}  // namespace ds::script::detail
