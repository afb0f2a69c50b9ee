// The runner mode: one process serving script runs for the service over a socket, one run at a time.
//
// Memory: every run may take at most the memory limit beyond what the process has mapped when the
// run begins; the soft RLIMIT_AS is set to that before each run, so an allocation past it (an array
// buffer, a string, the garbage-collected heap) fails inside the script engine and the run ends with
// "out of memory" instead of the machine running out. RLIMIT_AS rather than RLIMIT_DATA: the engine
// turns its compiled code writable and back while collecting garbage, which RLIMIT_DATA counts anew
// each time and which the engine cannot survive failing; the address space does not change then.
// What the engines keep between runs (their `_state`) is bounded too: after a run the process may
// hold (resident) its own baseline, the baseline of each engine it keeps and one memory limit; beyond
// that the least recently used engines go, and when that is not enough the process ends (with
// kExitReplaced, before it reads another run) and the service starts a fresh one. These accounts are
// kept after the answer is sent, so a warm run does not wait for them. A soft RLIMIT_CPU set before
// each run is the backstop against a run the engine cannot interrupt: the kernel ends the process.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "script/detail/engine_cache.h"
#include "script/detail/libraries.h"
#include "script/detail/wire.h"
#include "script/errors.h"
#include "script/script_runner.h"

namespace ds::script {

namespace {

using detail::EngineCache;
using nlohmann::json;

struct Memory {
  std::size_t mapped = 0;    // VmSize: what RLIMIT_AS counts
  std::size_t resident = 0;  // VmRSS
};

Memory ReadMemory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) m.mapped = static_cast<std::size_t>(std::stoull(line.substr(7))) << 10;
    if (line.rfind("VmRSS:", 0) == 0) {
      m.resident = static_cast<std::size_t>(std::stoull(line.substr(6))) << 10;
      break;  // after VmSize
    }
  }
  return m;
}

// Taken off each run's room: the process unmaps a few pages of its own while a run goes on (thread
// and allocator housekeeping), which would otherwise let a buffer of exactly the limit fit.
constexpr std::size_t kSlack = std::size_t{1} << 20;
// Garbage-collected heap allowed per engine kept, beyond one run's heap limit (the libraries'
// objects and a script's state).
constexpr std::size_t kEngineHeap = std::size_t{16} << 20;

void SetSoftLimit(int resource, rlim_t value) {
  rlimit l{};
  if (getrlimit(resource, &l) != 0) return;
  l.rlim_cur = l.rlim_max == RLIM_INFINITY ? value : std::min(value, l.rlim_max);
  setrlimit(resource, &l);
}

// The engine's own text for a failed allocation.
bool IsOutOfMemory(const Error& err) {
  return err.Text().find("out of memory") != std::string::npos ||
         err.Text().find("allocation size overflow") != std::string::npos;
}

class Runner {
 public:
  Runner(int fd, const json& greeting) : fd_(fd) {
    options_.packages_dir = greeting.value("packages_dir", std::string());
    options_.run_timeout = std::chrono::milliseconds(greeting.value("run_timeout_ms", 10000));
    options_.heap_limit_bytes = greeting.value("heap", std::size_t{64} << 20);
    options_.memory_limit_bytes = greeting.value("memory", std::size_t{256} << 20);
    options_.max_engines = std::max<std::size_t>(1, greeting.value("engines", std::size_t{16}));
    options_.idle_expiry = std::chrono::seconds(greeting.value("idle_expiry_s", 300));
    options_.sweep_interval = std::chrono::seconds(greeting.value("sweep_s", 600));
    // Swept here, between runs, on the thread that owns the engines.
    options_.background_sweep = false;
    options_.on_prepared = [this](std::chrono::duration<double> took, bool ok) {
      std::lock_guard lock(log_mu_);
      prepared_ = json::array({took.count(), ok});
    };
    options_.log_sink = [this](log::Level level, std::string text) {
      std::lock_guard lock(log_mu_);
      logs_.push_back(json::array({static_cast<int>(level), std::move(text)}));
    };
  }

  // Reads the libraries and learns what one engine costs; the answer to the greeting.
  json Start() {
    auto dir = detail::FindPackagesDir(options_.packages_dir);
    if (!dir.ok()) return json{{"e", detail::ErrorToJson(dir.error())}};
    auto libs = detail::LoadLibraries(*dir);
    if (!libs.ok()) return json{{"e", detail::ErrorToJson(libs.error())}};
    // One context for all engines of this process: runs come one at a time, on this thread. Its heap
    // limit is one run's plus room for the engines kept.
    auto context =
        detail::SharedContext::Create(options_.heap_limit_bytes + options_.max_engines * kEngineHeap);
    if (!context.ok()) return json{{"e", detail::ErrorToJson(context.error())}};
    context_ = std::move(context).value();
    cache_ = std::make_unique<EngineCache>(
        options_, std::make_shared<const detail::Libraries>(std::move(*libs)), context_.get());
    // The first engine also starts the engine's helper threads: the second shows one engine alone.
    const std::string probe = "function handler() {}";
    if (auto e = cache_->Get(probe); !e.ok()) return json{{"e", detail::ErrorToJson(e.error())}};
    const Memory one = ReadMemory();
    if (auto e = cache_->Get(probe + " "); !e.ok()) return json{{"e", detail::ErrorToJson(e.error())}};
    const Memory two = ReadMemory();
    engine_mapped_ =
        std::max<std::size_t>(two.mapped - std::min(two.mapped, one.mapped), std::size_t{8} << 20);
    engine_resident_ =
        std::max<std::size_t>(two.resident - std::min(two.resident, one.resident), std::size_t{4} << 20);
    while (cache_->EvictLeastRecentlyUsed()) {
    }
    prepared_ = nullptr;  // the probes are not the service's preparations
    context_->CollectGarbage();
    malloc_trim(0);
    const Memory base = ReadMemory();
    base_resident_ = base.resident;
    // The hard limit: nothing this process does legitimately goes beyond it.
    rlimit as{};
    as.rlim_cur = as.rlim_max =
        base.mapped + (options_.max_engines + 1) * engine_mapped_ + 2 * options_.memory_limit_bytes;
    setrlimit(RLIMIT_AS, &as);
    return json{{"ok", true}};
  }

  // Serves runs until the service closes the socket or this process must end (false: it holds more
  // memory than it may keep, and the service is to start a fresh one).
  bool Serve() {
    Account(true);
    // Idle between runs, the runner wakes once a sweep interval to let go of unused engines.
    detail::SetReadSlice(fd_, std::chrono::duration_cast<std::chrono::milliseconds>(options_.sweep_interval));
    json request;
    for (;;) {
      // No spinning for the next run: measured on two cores shared with other work, a runner and a
      // caller spinning for each other took more time from the run than the wake-ups they save.
      const auto read =
          detail::ReadMessage(fd_, &request, std::chrono::steady_clock::now() + options_.sweep_interval);
      if (read == detail::ReadOutcome::kTimedOut) {
        cache_->Sweep();
        context_->CollectGarbage();
        continue;
      }
      if (read != detail::ReadOutcome::kOk) return true;
      const std::size_t engines = cache_->Size();
      bool out_of_memory = false;
      json answer = Handle(request, &out_of_memory);
      if (!detail::WriteMessage(fd_, answer)) return true;
      // The accounts of the run are kept after its answer, off the caller's wait.
      if (!Account(out_of_memory || cache_->Size() != engines)) return false;
    }
  }

 private:
  // Keeps the process within its bounds and sets the limits of the next run; false when it holds more
  // than it may keep even without engines. The full accounts (reading /proc) only when something may
  // have changed: `changed` (engines came or went, a run ran out of memory) or a new peak of the
  // resident size; a warm run that allocated nothing lasting costs one getrusage.
  bool Account(bool changed) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    const double run_seconds = std::chrono::duration<double>(options_.run_timeout).count();
    // The CPU backstop is renewed when less than two run limits (and a margin) are left.
    if (changed || cpu + 2 * run_seconds + 5 > cpu_limit_) {
      cpu_limit_ = cpu + 4 * run_seconds + 10;
      SetSoftLimit(RLIMIT_CPU, static_cast<rlim_t>(cpu_limit_));
    }
    if (!changed && u.ru_maxrss <= peak_kb_) return true;
    peak_kb_ = u.ru_maxrss;
    const bool within = KeepWithinBounds();
    SetSoftLimit(RLIMIT_AS, ReadMemory().mapped + options_.memory_limit_bytes - kSlack);
    return within;
  }

  // The limit for a preparation: an engine's baseline more than a run's.
  void LimitForPreparation() {
    SetSoftLimit(RLIMIT_AS, ReadMemory().mapped + options_.memory_limit_bytes - kSlack + engine_mapped_);
  }
  void LimitForRun() { SetSoftLimit(RLIMIT_AS, ReadMemory().mapped + options_.memory_limit_bytes - kSlack); }

  json Handle(const json& request, bool* out_of_memory) {
    const std::string script = request.value("s", std::string());
    std::vector<json> args;
    if (auto it = request.find("a"); it != request.end() && it->is_array()) {
      args.assign(it->begin(), it->end());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.value("t", 0));

    Result<json> result = Run(script, args, until);
    json answer;
    if (result.ok()) {
      answer["r"] = std::move(*result);
    } else {
      *out_of_memory = IsOutOfMemory(result.error());
      answer["e"] =
          detail::ErrorToJson(*out_of_memory ? errors::OutOfMemory(result.error().Text()) : result.error());
    }
    answer["n"] = cache_->Size();
    std::lock_guard lock(log_mu_);
    if (!logs_.empty()) answer["l"] = std::exchange(logs_, json::array());
    if (!prepared_.is_null()) answer["p"] = std::exchange(prepared_, nullptr);
    return answer;
  }

  Result<json> Run(const std::string& script, const std::vector<json>& args,
                   std::chrono::steady_clock::time_point until) {
    if (!cache_->Contains(script)) {
      // Preparing takes an engine's baseline; the run after it still gets the whole memory limit.
      LimitForPreparation();
      auto engine = cache_->Get(script, until);
      if (!engine.ok()) {
        LimitForRun();
        return engine.error();
      }
      // What preparing left behind is freed now, not by a collection during the run, where it would
      // add to the run's room.
      (*engine)->CollectGarbage();
      LimitForRun();
      return (*engine)->Run(args, until);
    }
    DS_ASSIGN_OR_RETURN(auto engine, cache_->Get(script, until));
    return engine->Run(args, until);
  }

  // Lets go of engines (least recently used first) until the process holds no more than it may keep;
  // false when even that is not enough.
  bool KeepWithinBounds() {
    auto allowed = [&] {
      return base_resident_ + cache_->Size() * engine_resident_ + options_.memory_limit_bytes;
    };
    if (ReadMemory().resident <= allowed()) return true;
    bool evicted = false;
    while (ReadMemory().resident > allowed() && cache_->EvictLeastRecentlyUsed()) {
      evicted = true;
      context_->CollectGarbage();
      malloc_trim(0);
    }
    if (evicted) log::Warn("脚本进程内存超出限制, 释放脚本引擎后剩余 {} 个", cache_->Size());
    return ReadMemory().resident <= allowed();
  }

  int fd_;
  ScriptRunnerOptions options_;
  std::unique_ptr<detail::SharedContext> context_;  // outlives the engines in cache_
  std::unique_ptr<EngineCache> cache_;
  long peak_kb_ = 0;                 // the resident peak at the last full accounts
  double cpu_limit_ = 0;             // the soft RLIMIT_CPU in seconds
  std::size_t base_resident_ = 0;    // this process with no engine
  std::size_t engine_resident_ = 0;  // one prepared engine
  std::size_t engine_mapped_ = 0;
  std::mutex log_mu_;
  // Guarded by log_mu_ (written on engine threads): the current run's log lines, and how its engine's
  // preparation went ([seconds, ok]; null when it prepared none).
  json logs_ = json::array();
  json prepared_;
};

}  // namespace

int ServeScriptRunner(int fd) {
  // Only the socket is this process's business: descriptors inherited from the service are closed.
  if (fd > 3) close_range(3, static_cast<unsigned>(fd - 1), 0);
  close_range(static_cast<unsigned>(fd + 1), ~0u, 0);
  signal(SIGPIPE, SIG_IGN);
  // A runner holds other projects' values and secrets: it never leaves a core behind (a piped
  // core pattern ignores RLIMIT_CORE, not dumpability), and a dying runner ends at once.
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  json greeting;
  if (detail::ReadMessage(fd, &greeting) != detail::ReadOutcome::kOk) return 1;
  int status = 0;
  {
    Runner runner(fd, greeting);
    json hello = runner.Start();
    const bool ok = hello.contains("ok");
    if (!detail::WriteMessage(fd, hello) || !ok) {
      status = ok ? 1 : 2;
    } else if (!runner.Serve()) {
      status = detail::kExitReplaced;
    }
  }
  // The engine shuts down at exit only once every engine is gone: the runner above went first.
  return status;
}

}  // namespace ds::script
