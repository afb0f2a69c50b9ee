// One prepared script engine: its own thread, owning a SpiderMonkey context (and runtime) with one
// global holding the libraries, the host objects and the user's script.
//
// Why a thread per engine rather than a fixed set of script threads each holding many realms:
// a SpiderMonkey context belongs to the thread that made it, and the heap limit, the interrupt
// callback and garbage collection are per context. With a context of its own, each engine gets
// its own heap limit and time limit, one script's run (or its SleepMill) never delays another
// script queued on the same thread, and an expired engine gives all its memory back when its
// context is destroyed. The cost is one mostly idle thread per cached script, bounded by the
// scripts used in the last few minutes.
//
// Runs are queued to the engine's thread and executed one at a time, so runs of one script never
// overlap. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/timer.h"
#include "script/detail/libraries.h"

struct JSContext;

namespace ds::script::detail {

struct EngineState;

struct EngineLimits {
  std::chrono::milliseconds run_timeout{10000};
  std::size_t heap_limit_bytes = std::size_t{256} << 20;
};

class Engine {
 public:
  // Starts the thread, then loads the libraries and evaluates the script there.
  static Result<std::shared_ptr<Engine>> Prepare(std::shared_ptr<const Libraries> libraries,
                                                 std::shared_ptr<Timer> watchdog, EngineLimits limits,
                                                 const std::string& script);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<nlohmann::json> Run(const std::vector<nlohmann::json>& args);

 private:
  struct Js;  // the script-engine objects, touched only on the engine's thread

  Engine(std::shared_ptr<const Libraries> libraries, std::shared_ptr<Timer> watchdog, EngineLimits limits);
  void Loop();
  void Post(std::function<void()> task);
  template <typename T>
  T OnThread(std::function<T()> task);

  Status DoPrepare(const std::string& script);
  Result<nlohmann::json> DoRun(const std::vector<nlohmann::json>& args);
  void BeginRun();
  void EndRun();
  Error RunFailure();
  void Teardown();

  std::shared_ptr<Timer> watchdog_;
  EngineLimits limits_;
  std::unique_ptr<EngineState> state_;
  std::unique_ptr<Js> js_;
  std::uint64_t alarm_ = 0;

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace ds::script::detail
