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
//
// The hand-off: a warm run of a small handler takes some tens of microseconds, about what it costs
// to wake a sleeping thread and to be woken back. So neither side goes to sleep at once: the engine's
// thread spins briefly for the next job after each run (a caller running a script back to back hands
// it over within microseconds) when recent jobs came that soon, and the caller spins briefly for its
// result when recent results came that soon. Both spins are bounded and learnt from the recent waits
// (see common/spin_wait.h); past them each side parks on a condition variable, and the other side
// wakes it only when it is parked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/spin_wait.h"
#include "common/thread_annotations.h"
#include "common/timer.h"
#include "script/detail/libraries.h"

struct JSContext;

namespace ds::script::detail {

struct EngineState;

struct EngineLimits {
  std::chrono::milliseconds run_timeout{10000};
  std::size_t heap_limit_bytes = std::size_t{256} << 20;
  // Where the script's logger and console lines go; empty: the service log.
  std::function<void(log::Level, std::string)> log_sink;
};

// One context for the engines of a process that runs one script at a time on one thread (a runner
// process): its engines are globals of this context, prepared and run on the calling thread, with
// no thread of their own and no hand-off. Create, use and destroy it (after its engines) on that
// thread; the heap limit is the context's, shared by its engines.
class SharedContext {
 public:
  static Result<std::unique_ptr<SharedContext>> Create(std::size_t heap_limit_bytes);
  ~SharedContext();
  SharedContext(const SharedContext&) = delete;
  SharedContext& operator=(const SharedContext&) = delete;
  JSContext* cx() const { return cx_; }
  // A full collection: the globals of dropped engines go.
  void CollectGarbage();

 private:
  explicit SharedContext(JSContext* cx) : cx_(cx) {}
  JSContext* cx_;
};

class Engine {
 public:
  // Starts the thread, then loads the libraries and evaluates the script there. With a shared
  // context: no thread, everything on the calling thread (the context's).
  static Result<std::shared_ptr<Engine>> Prepare(std::shared_ptr<const Libraries> libraries,
                                                 std::shared_ptr<Timer> watchdog, EngineLimits limits,
                                                 const std::string& script, SharedContext* shared = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  using TimePoint = std::chrono::steady_clock::time_point;
  // Runs handler with args. `until` bounds both the wait behind other runs of this engine (a run not
  // started by then is dropped from the queue and fails with "script timed out") and the run itself,
  // together with the run time limit.
  Result<nlohmann::json> Run(const std::vector<nlohmann::json>& args, std::optional<TimePoint> until = {});
  // A full garbage collection and the return of the freed memory to the system: the memory held then
  // is what the engine keeps.
  void CollectGarbage();

 private:
  struct Js;  // the script-engine objects, touched only on the engine's thread

  // One piece of work handed to the engine's thread, living on the caller's stack. The engine's thread
  // calls run(context), then sets `done` (under mu_) and never touches the job again: the caller may
  // return and free it as soon as it sees `done`.
  struct Job {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
    std::atomic<bool> done{false};
  };

  Engine(std::shared_ptr<const Libraries> libraries, std::shared_ptr<Timer> watchdog, EngineLimits limits,
         SharedContext* shared);
  void Loop();
  // Queues the job and waits until the engine's thread has run it; false when `until` passed before
  // the job started (it is then taken off the queue and never runs).
  bool Execute(Job& job, std::optional<TimePoint> until);
  // The next job, or null when the engine stops. On the engine's thread.
  Job* Next(std::chrono::nanoseconds spin);
  void Finish(Job& job);
  // The task's result, or nullopt when `until` passed before it started.
  template <typename T, typename F>
  std::optional<T> OnThread(F&& task, std::optional<TimePoint> until = {});

  Status DoPrepare(const std::string& script);
  Result<nlohmann::json> DoRun(const std::vector<nlohmann::json>& args, std::optional<TimePoint> until);
  void BeginRun(std::optional<TimePoint> until = {});
  void EndRun();
  Error RunFailure();
  void Teardown();

  std::shared_ptr<Timer> watchdog_;
  EngineLimits limits_;
  std::unique_ptr<EngineState> state_;
  std::unique_ptr<Js> js_;
  SharedContext* const shared_;  // null: a context and thread of its own
  std::uint64_t alarm_ = 0;

  Mutex mu_;
  CondVar cv_;       // a job was queued (while the engine's thread was parked), or the engine stops
  CondVar done_cv_;  // a job finished (while a caller was parked)
  std::deque<Job*> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool engine_parked_ GUARDED_BY(mu_) = false;  // the engine's thread waits on cv_
  int callers_parked_ GUARDED_BY(mu_) = 0;      // callers waiting on done_cv_
  // The size of queue_, written under mu_ and read without it by the engine's thread while it spins
  // for the next job: only a hint, the job is taken under mu_.
  std::atomic<std::size_t> queued_{0};
  // How long callers recently waited for a result (per job queued ahead): they spin only when that
  // is short. Recorded and read by the callers.
  AdaptiveSpin result_spin_;
  std::thread thread_;
};

}  // namespace ds::script::detail
