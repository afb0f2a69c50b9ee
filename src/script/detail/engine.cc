#include "script/detail/engine.h"

#include <js/CompilationAndEvaluation.h>
#include <js/Initialization.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "common/spin_wait.h"
#include "common/thread_annotations.h"
#include "script/detail/engine_state.h"
#include "script/detail/js_value.h"
#include "script/errors.h"

namespace ds::script::detail {

namespace {

// The longest the engine's thread spins for the next job before it parks, and the longest a caller
// spins for its result (see the hand-off in engine.h). Short on purpose: measured with bench_script
// on two cores shared with other work, a failed spin costs its whole length in process CPU and 50 µs
// bounds were a loss under load, while 10 µs still covers the gap between the runs of a caller
// running a script back to back. Without them, invocations with an output script at 16 connections
// fell from 0.83 to about 0.65 of those without (engines then park between the callers' jobs).
constexpr std::chrono::nanoseconds kIdleSpin = std::chrono::microseconds(10);
constexpr std::chrono::nanoseconds kResultSpin = std::chrono::microseconds(10);

// Deep recursion in a script fails with "too much recursion" well before the thread's stack ends.
constexpr std::size_t kNativeStackQuota = 1024 * 1024;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr,
                              nullptr};

// JS_Init runs once per process, and contexts are created one at a time (the engine's documented
// requirement for the first one; creation is rare enough to serialise them all).
Mutex& ContextCreationMutex() {
  static Mutex mu;
  return mu;
}
int live_contexts GUARDED_BY(ContextCreationMutex()) = 0;

// The engine's own static objects must not be destroyed while its helper threads run, so it is shut
// down at exit; that is only allowed once every context is gone (every ScriptRunner destroyed).
void ShutDownAtExit() {
  MutexLock lock(ContextCreationMutex());
  if (live_contexts == 0) JS_ShutDown();
}

bool EnsureJsInit(std::string* error) {
  static const bool ok = [] {
    if (!JS_Init()) return false;
    std::atexit(ShutDownAtExit);
    return true;
  }();
  if (!ok) *error = "JS_Init failed";
  return ok;
}

bool OnInterrupt(JSContext* cx) {
  EngineState* st = StateOf(cx);
  if (!st || !st->timed_out.load()) return true;
  return Interrupt(cx, errors::Run(kTimedOut));
}

bool Evaluate(JSContext* cx, const std::string& name, const std::string& text) {
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(name.c_str(), 1);
  JS::RootedValue rval(cx);
  return JS::Evaluate(cx, opts, src, &rval);
}

}  // namespace

struct Engine::Js {
  JSContext* cx = nullptr;
  std::unique_ptr<JS::PersistentRootedObject> global;
  std::unique_ptr<JS::PersistentRootedObject> handler;
};

Engine::Engine(std::shared_ptr<const Libraries> libraries, std::shared_ptr<Timer> watchdog,
               EngineLimits limits, SharedContext* shared)
    : watchdog_(std::move(watchdog)),
      limits_(limits),
      state_(std::make_unique<EngineState>()),
      js_(std::make_unique<Js>()),
      shared_(shared),
      result_spin_(kResultSpin) {
  state_->libraries = std::move(libraries);
  state_->log_sink = limits_.log_sink;
  if (shared_) {
    js_->cx = shared_->cx();
  } else {
    thread_ = std::thread([this] { Loop(); });
  }
}

Engine::~Engine() {
  if (shared_) {
    Teardown();
    return;
  }
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

namespace {

// A context with what every engine needs set up; null with *error set on failure.
JSContext* NewContext(std::size_t heap_limit_bytes, EngineState* state, std::string* error) {
  MutexLock lock(ContextCreationMutex());
  if (!EnsureJsInit(error)) return nullptr;
  JSContext* cx = JS_NewContext(static_cast<uint32_t>(std::min<std::size_t>(heap_limit_bytes, UINT32_MAX)));
  if (!cx) {
    *error = "JS_NewContext failed";
    return nullptr;
  }
  ++live_contexts;
  JS_SetNativeStackQuota(cx, kNativeStackQuota);
  JS_SetContextPrivate(cx, state);
  // The job queue must be in place before the self-hosted code is set up.
  if (!js::UseInternalJobQueues(cx)) {
    *error = "UseInternalJobQueues failed";
  } else if (!JS::InitSelfHostedCode(cx)) {
    *error = "InitSelfHostedCode failed";
  } else if (!JS_AddInterruptCallback(cx, OnInterrupt)) {
    *error = "JS_AddInterruptCallback failed";
  } else {
    return cx;
  }
  JS_DestroyContext(cx);
  --live_contexts;
  return nullptr;
}

void DestroyContext(JSContext* cx) {
  MutexLock lock(ContextCreationMutex());
  JS_DestroyContext(cx);
  --live_contexts;
}

}  // namespace

Result<std::unique_ptr<SharedContext>> SharedContext::Create(std::size_t heap_limit_bytes) {
  std::string error;
  JSContext* cx = NewContext(heap_limit_bytes, nullptr, &error);
  if (!cx) return errors::EngineInit(error);
  return std::unique_ptr<SharedContext>(new SharedContext(cx));
}

SharedContext::~SharedContext() {
  DestroyContext(cx_);
}

void SharedContext::CollectGarbage() {
  JS_GC(cx_, JS::GCReason::API);
}

Result<std::shared_ptr<Engine>> Engine::Prepare(std::shared_ptr<const Libraries> libraries,
                                                std::shared_ptr<Timer> watchdog, EngineLimits limits,
                                                const std::string& script, SharedContext* shared) {
  std::shared_ptr<Engine> engine(new Engine(std::move(libraries), std::move(watchdog), limits, shared));
  Engine* e = engine.get();
  Status st = *e->OnThread<Status>([e, &script] { return e->DoPrepare(script); });
  if (!st.ok()) return st.error();
  return engine;
}

Result<nlohmann::json> Engine::Run(const std::vector<nlohmann::json>& args, std::optional<TimePoint> until) {
  auto out = OnThread<Result<nlohmann::json>>([this, &args, until] { return DoRun(args, until); }, until);
  if (!out) return errors::Run(kTimedOut);
  return std::move(*out);
}

void Engine::CollectGarbage() {
  if (shared_) {
    shared_->CollectGarbage();
    return;
  }
  OnThread<bool>([this] {
    JS_GC(js_->cx, JS::GCReason::API);
    return true;
  });
}

template <typename T, typename F>
std::optional<T> Engine::OnThread(F&& task, std::optional<TimePoint> until) {
  std::optional<T> out;
  std::exception_ptr
      failure;  // rethrown on the caller, as a broken invariant in the caller's own code would be
  if (shared_) return task();  // on the context's own thread already
  auto call = [&] {
    try {
      out.emplace(task());
    } catch (...) {
      failure = std::current_exception();
    }
  };
  Job job;
  job.run = [](void* context) { (*static_cast<decltype(call)*>(context))(); };
  job.context = &call;
  if (!Execute(job, until)) return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  return out;
}

bool Engine::Execute(Job& job, std::optional<TimePoint> until) {
  bool wake = false;
  std::size_t queued = 0;
  {
    MutexLock lock(mu_);
    queue_.push_back(&job);
    queued = queue_.size();
    queued_.store(queued, std::memory_order_release);
    wake = engine_parked_;
  }
  if (wake) cv_.NotifyOne();

  // The result comes after the jobs ahead of this one (and perhaps one running now): callers queued
  // behind others, as under load from many workers, park at once instead of spinning through them.
  const auto start = std::chrono::steady_clock::now();
  auto done = [&job] { return job.done.load(std::memory_order_acquire); };
  if (!SpinUntil(done, result_spin_.Budget(static_cast<std::int64_t>(queued)))) {
    MutexLock lock(mu_);
    ++callers_parked_;
    while (!done()) {
      if (!until) {
        done_cv_.Wait(mu_);
        continue;
      }
      if (done_cv_.WaitUntil(mu_, *until) != std::cv_status::timeout) continue;
      // Still queued behind other runs when the caller's time is up: it gives up its place. A job
      // already taken by the engine's thread is waited for (the run has the same deadline).
      if (auto it = std::find(queue_.begin(), queue_.end(), &job); it != queue_.end()) {
        queue_.erase(it);
        queued_.store(queue_.size(), std::memory_order_release);
        --callers_parked_;
        return false;
      }
      until.reset();
    }
    --callers_parked_;
  }
  // The wait per job in the queue, as this caller saw it (scheduling delays included).
  result_spin_.Record((std::chrono::steady_clock::now() - start) / static_cast<std::int64_t>(queued));
  return true;
}

Engine::Job* Engine::Next(std::chrono::nanoseconds spin) {
  SpinUntil([this] { return queued_.load(std::memory_order_acquire) != 0; }, spin);
  MutexLock lock(mu_);
  if (queue_.empty() && !stop_) {
    engine_parked_ = true;
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    engine_parked_ = false;
  }
  // Queued work still runs after a stop; only an empty queue ends the thread.
  if (queue_.empty()) return nullptr;
  Job* job = queue_.front();
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_release);
  return job;
}

void Engine::Finish(Job& job) {
  bool wake = false;
  {
    // Under mu_, so a caller checking `done` under mu_ before it parks cannot miss the wake-up.
    MutexLock lock(mu_);
    job.done.store(true, std::memory_order_release);
    wake = callers_parked_ > 0;
  }
  // Every parked caller checks its own job; more than one parks only when runs queue up.
  if (wake) done_cv_.NotifyAll();
}

void Engine::Loop() {
  // How long this thread waited for its next job lately: after a run it spins only when jobs came
  // that soon (a caller running the script back to back), not after every run of a script called
  // now and then.
  AdaptiveSpin idle_spin(kIdleSpin);
  auto idle_since = std::chrono::steady_clock::now();
  while (Job* job = Next(idle_spin.Budget())) {
    const auto start = std::chrono::steady_clock::now();
    idle_spin.Record(start - idle_since);
    job->run(job->context);
    idle_since = std::chrono::steady_clock::now();
    Finish(*job);
  }
  Teardown();
}

void Engine::Teardown() {
  if (!js_->cx) return;
  js_->handler.reset();
  js_->global.reset();
  state_->modules.reset();
  // A shared context stays; the next collection takes this engine's global with everything in it.
  if (!shared_) DestroyContext(js_->cx);
  js_->cx = nullptr;
}

void Engine::BeginRun(std::optional<TimePoint> until) {
  state_->failure.reset();
  state_->timed_out = false;
  state_->deadline = std::chrono::steady_clock::now() + limits_.run_timeout;
  if (until && *until < state_->deadline) state_->deadline = *until;
  JSContext* cx = js_->cx;
  EngineState* st = state_.get();
  alarm_ = watchdog_->At(state_->deadline, [cx, st] {
    st->timed_out = true;
    JS_RequestInterruptCallback(cx);
  });
}

void Engine::EndRun() {
  watchdog_->Cancel(alarm_);
}

Error Engine::RunFailure() {
  if (state_->failure) {
    Error err = *state_->failure;
    state_->failure.reset();
    JS_ClearPendingException(js_->cx);
    return err.IsResponse() ? err : errors::Run(err.Text());
  }
  std::string text = TakeExceptionText(js_->cx);
  return errors::Run(text.empty() ? "script terminated" : text);
}

Status Engine::DoPrepare(const std::string& script) {
  if (!shared_) {
    std::string init_error;
    js_->cx = NewContext(limits_.heap_limit_bytes, state_.get(), &init_error);
    if (!js_->cx) return errors::EngineInit(init_error);
  } else {
    JS_SetContextPrivate(js_->cx, state_.get());
  }
  JSContext* cx = js_->cx;
  JS::RealmOptions options;
  JSObject* global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (!global) return errors::EngineInit(TakeExceptionText(cx));
  js_->global = std::make_unique<JS::PersistentRootedObject>(cx, global);
  JSAutoRealm realm(cx, global);
  JS::RootedObject g(cx, global);
  if (!DefineNatives(cx, g)) return errors::EngineInit(TakeExceptionText(cx));

  for (const auto& lib : state_->libraries->files) {
    if (!Evaluate(cx, lib.name, lib.text)) return errors::LibraryLoad(lib.name + ": " + RunFailure().Text());
  }
  // The script's top level runs under the same time limit as a call.
  BeginRun();
  bool ok = Evaluate(cx, "script.js", script);
  if (ok) js::RunJobs(cx);
  if (!ok || state_->failure) {
    Error failure = RunFailure();
    EndRun();
    return errors::ScriptEval(failure.Text());
  }
  EndRun();

  JS::RootedValue handler(cx);
  if (!JS_GetProperty(cx, g, "handler", &handler)) JS_ClearPendingException(cx);
  if (!handler.isObject() || !JS::IsCallable(&handler.toObject())) return errors::HandlerNotFound();
  js_->handler = std::make_unique<JS::PersistentRootedObject>(cx, &handler.toObject());
  return Ok();
}

Result<nlohmann::json> Engine::DoRun(const std::vector<nlohmann::json>& args,
                                     std::optional<TimePoint> until) {
  JSContext* cx = js_->cx;
  // The natives find this engine's state through the context, which engines may share.
  if (shared_) JS_SetContextPrivate(cx, state_.get());
  JSAutoRealm realm(cx, *js_->global);
  BeginRun(until);
  struct Disarm {
    Engine* e;
    ~Disarm() { e->EndRun(); }
  } disarm{this};

  JS::RootedValueVector argv(cx);
  JS::RootedValue v(cx);
  for (const auto& a : args) {
    if (!ToJs(cx, a, &v) || !argv.append(v)) return RunFailure();
  }
  JS::RootedValue fval(cx, JS::ObjectValue(**js_->handler));
  JS::RootedValue rval(cx);
  JS::RootedObject global(cx, *js_->global);
  if (!JS_CallFunctionValue(cx, global, fval, argv, &rval)) return RunFailure();
  js::RunJobs(cx);
  if (state_->failure) return RunFailure();
  // An async handler: its promise is settled once the job queue has run.
  if (rval.isObject()) {
    JS::RootedObject obj(cx, &rval.toObject());
    if (JS::IsPromiseObject(obj)) {
      switch (JS::GetPromiseState(obj)) {
        case JS::PromiseState::Fulfilled:
          rval.set(JS::GetPromiseResult(obj));
          break;
        case JS::PromiseState::Rejected: {
          JS::RootedValue reason(cx, JS::GetPromiseResult(obj));
          return errors::Run(DisplayText(cx, reason));
        }
        case JS::PromiseState::Pending:
          return errors::Run("handler返回的Promise未完成");
      }
    }
  }
  auto out = FromJs(cx, rval);
  if (!out.ok()) {
    if (state_->failure || JS_IsExceptionPending(cx)) return RunFailure();
    return errors::Run(out.error().Text());
  }
  return out;
}

}  // namespace ds::script::detail
