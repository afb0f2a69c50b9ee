// The runner processes of a ScriptRunner and the placement of scripts on them.
//
// A script's engine lives in one runner (where it was first run), so its `_state` lasts and its runs
// never overlap: a runner serves one run at a time. A script not placed yet goes to an idle runner,
// the one keeping the fewest engines. Callers wait for their runner until their deadline. The
// placements are bounded by the engine bound (least recently used forgotten first); each runner
// bounds its own engines by its share of it, so the scripts of one runner cannot starve the others.
//
// A runner that dies (a crash, its memory or CPU backstop), does not answer in time, or asks to be
// replaced (it holds more memory than it may keep) is let go: its calls fail, its scripts lose their
// engines, and the next call that needs it starts a fresh one. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "script/script_runner.h"

namespace ds::script::detail {

// One runner process and the service's end of its socket. Used by one caller at a time.
class RunnerProcess {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts `command` with the socket's number appended and sends it the greeting.
  static Result<std::unique_ptr<RunnerProcess>> Start(const std::vector<std::string>& command,
                                                      const nlohmann::json& greeting);
  // Ends the process at once (it keeps nothing worth saving) and collects it.
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  // Waits for the answer to the greeting (once); fails when the runner could not start.
  Status Ready(TimePoint until);
  // kIdleGone: the runner had ended before the run was sent (it never saw it).
  enum class Outcome { kAnswered, kTimedOut, kGone, kIdleGone };
  Outcome Call(const nlohmann::json& request, nlohmann::json* answer, TimePoint until);
  // How the process ended ("killed by signal 11", "exited with status 1"), collecting it.
  std::string EndText();
  // Collected, and it ended on its own to be replaced before reading another run.
  bool Replaced() const { return replaced_; }
  pid_t pid() const { return pid_; }

 private:
  RunnerProcess(pid_t pid, int fd);
  pid_t pid_;
  int fd_;
  bool ready_ = false;
  bool collected_ = false;
  bool replaced_ = false;
};

class ProcessPool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts the runners at once, so that their start-up overlaps the service's own.
  explicit ProcessPool(ScriptRunnerOptions options);
  ~ProcessPool();
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;

  Result<nlohmann::json> Run(const std::string& script, const std::vector<nlohmann::json>& args,
                             TimePoint until);
  std::size_t Engines() const;
  // Runner process ids (0 for none running), for tests and diagnostics.
  std::vector<pid_t> Pids() const;
  // Ends the runners; later runs fail. Idempotent.
  void Stop();

 private:
  struct Slot {
    // Touched outside mu_ only by the caller that holds the slot busy.
    std::unique_ptr<RunnerProcess> process;
    bool busy = false;
    std::size_t engines = 0;  // as the runner last reported
    pid_t pid = 0;
  };
  struct Placement {
    std::size_t slot;
    std::uint64_t used;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Waits for the script's runner (or an idle one) and marks it busy; kNone when `until` passed.
  std::size_t Acquire(const std::string& script, TimePoint until, Status* failure);
  void Release(std::size_t slot, std::unique_ptr<RunnerProcess> process, std::size_t engines);
  Result<nlohmann::json> Call(std::unique_ptr<RunnerProcess>& process, const std::string& script,
                              const std::vector<nlohmann::json>& args, TimePoint until, std::size_t* engines);
  nlohmann::json Greeting() const;
  void WriteLogs(const nlohmann::json& lines) const;

  const ScriptRunnerOptions options_;
  const std::size_t engines_per_runner_;

  mutable Mutex mu_;
  CondVar released_;  // a slot stopped being busy, or the pool stops
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Placement> placed_ GUARDED_BY(mu_);
  std::uint64_t tick_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace ds::script::detail
