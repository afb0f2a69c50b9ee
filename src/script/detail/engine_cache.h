// The prepared engines by script text, with idle expiry and the background sweep. An entry expires
// 300 s (the idle expiry) after its last use: Get never hands out an expired engine, the sweep only
// frees the memory of those nobody asked for. Thread-safe. A script being prepared is prepared once:
// callers arriving meanwhile wait for the same result; a failed preparation is not kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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
  EngineCache(ScriptRunnerOptions options, std::shared_ptr<const Libraries> libraries);
  ~EngineCache();

  Result<std::shared_ptr<Engine>> Get(const std::string& script);
  void Sweep();
  std::size_t Size() const;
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
  void SweepLoop();

  ScriptRunnerOptions options_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const Libraries> libraries_;
  std::shared_ptr<Timer> watchdog_;

  mutable Mutex mu_;
  // Keyed by the text itself: hashing it is cheaper than a digest on every run.
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  CondVar cv_;
  std::thread sweeper_;
};

}  // namespace ds::script::detail
