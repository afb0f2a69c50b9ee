#include "script/detail/process_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "script/detail/wire.h"
#include "script/errors.h"

extern char** environ;

namespace ds::script::detail {

namespace {

using nlohmann::json;

// How long past a run's deadline a runner may take to answer before it counts as wedged: the runner
// interrupts the run itself at the deadline; this covers its answer and a slow machine.
constexpr std::chrono::seconds kAnswerGrace{2};
// How often a caller waiting for its answer looks at its deadline.
constexpr std::chrono::milliseconds kReadSlice{20};
// The socket's number in the runner.
constexpr int kRunnerFd = 3;

std::string Errno(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

Result<std::unique_ptr<RunnerProcess>> RunnerProcess::Start(const std::vector<std::string>& command,
                                                            const json& greeting) {
  if (command.empty()) return errors::RunnerUnavailable("no runner command");
  int fds[2];
  // Close-on-exec on both ends: only the one put at kRunnerFd reaches the runner, so no other runner
  // holds this socket open and the runner sees it close when the service goes.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errors::RunnerUnavailable(Errno("socketpair", errno));
  }
  int child = fds[1];
  if (child == kRunnerFd) {
    child = fcntl(fds[1], F_DUPFD_CLOEXEC, kRunnerFd + 1);
    close(fds[1]);
  }
  std::vector<std::string> argv_text = command;
  argv_text.push_back(std::to_string(kRunnerFd));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child, kRunnerFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service blocks the process signals in all its threads; the runner must not inherit that
  // (SIGXCPU of its CPU backstop among them).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(child);
  if (err != 0) {
    close(fds[0]);
    return errors::RunnerUnavailable(Errno(argv[0], err));
  }
  SetReadSlice(fds[0], kReadSlice);
  std::unique_ptr<RunnerProcess> process(new RunnerProcess(pid, fds[0]));
  if (!WriteMessage(fds[0], greeting))
    return errors::RunnerUnavailable("the runner process " + process->EndText());
  return process;
}

RunnerProcess::RunnerProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

RunnerProcess::~RunnerProcess() {
  close(fd_);
  if (!collected_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Status RunnerProcess::Ready(TimePoint until) {
  if (ready_) return Ok();
  json hello;
  switch (ReadMessage(fd_, &hello, until)) {
    case ReadOutcome::kTimedOut:
      return errors::Run(kTimedOut);
    case ReadOutcome::kClosed:
      return errors::RunnerUnavailable("the runner process " + EndText());
    case ReadOutcome::kOk:
      break;
  }
  if (auto e = hello.find("e"); e != hello.end()) return ErrorFromJson(*e);
  ready_ = true;
  return Ok();
}

RunnerProcess::Outcome RunnerProcess::Call(const json& request, json* answer, TimePoint until) {
  // A runner that ended while idle has closed its end: the run cannot be sent, so it never saw it.
  if (!WriteMessage(fd_, request)) return Outcome::kIdleGone;
  switch (ReadMessage(fd_, answer, until)) {
    case ReadOutcome::kOk:
      return Outcome::kAnswered;
    case ReadOutcome::kTimedOut:
      return Outcome::kTimedOut;
    case ReadOutcome::kClosed:
      return Outcome::kGone;
  }
  return Outcome::kGone;
}

std::string RunnerProcess::EndText() {
  if (collected_) return "ended";
  int status = 0;
  // The socket closed: the process is ending, if not already gone. A runner that closed it and
  // lingers is ended here.
  pid_t r = waitpid(pid_, &status, 0);
  collected_ = true;
  if (r != pid_) return "ended";
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    if (sig == SIGXCPU) text += ": CPU time limit";
    return text;
  }
  replaced_ = WEXITSTATUS(status) == kExitReplaced;
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

ProcessPool::ProcessPool(ScriptRunnerOptions options)
    : options_(std::move(options)),
      engines_per_runner_(std::max<std::size_t>(
          1, options_.max_engines / std::max<std::size_t>(1, options_.runner_processes))) {
  MutexLock lock(mu_);
  slots_.resize(std::max<std::size_t>(1, options_.runner_processes));
  const json greeting = Greeting();
  for (auto& slot : slots_) {
    auto started = RunnerProcess::Start(options_.runner_command, greeting);
    if (!started.ok()) {
      log::Warn("脚本进程启动失败: {}", started.error().Text());
      continue;  // the first call that needs it tries again
    }
    slot.pid = (*started)->pid();
    slot.process = std::move(started).value();
  }
}

ProcessPool::~ProcessPool() {
  Stop();
}

void ProcessPool::Stop() {
  std::vector<std::unique_ptr<RunnerProcess>> ended;  // ended outside the lock
  {
    MutexLock lock(mu_);
    stopped_ = true;
    for (auto& slot : slots_) {
      if (slot.busy) continue;  // ended by its caller when it returns
      if (slot.process) ended.push_back(std::move(slot.process));
      slot.pid = 0;
      slot.engines = 0;
    }
    placed_.clear();
  }
  released_.NotifyAll();
}

json ProcessPool::Greeting() const {
  return json{
      {"packages_dir", options_.packages_dir},
      {"run_timeout_ms", options_.run_timeout.count()},
      {"heap", options_.heap_limit_bytes},
      {"memory", options_.memory_limit_bytes},
      {"engines", engines_per_runner_},
      {"idle_expiry_s", options_.idle_expiry.count()},
      {"sweep_s", options_.sweep_interval.count()},
  };
}

std::size_t ProcessPool::Acquire(const std::string& script, TimePoint until, Status* failure) {
  MutexLock lock(mu_);
  for (;;) {
    if (stopped_) {
      *failure = errors::RunnerUnavailable("the script runner is stopped");
      return kNone;
    }
    std::size_t chosen = kNone;
    if (auto it = placed_.find(script); it != placed_.end()) {
      if (!slots_[it->second.slot].busy) chosen = it->second.slot;
    } else {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].busy) continue;
        if (chosen == kNone || slots_[i].engines < slots_[chosen].engines) chosen = i;
      }
    }
    if (chosen != kNone) {
      slots_[chosen].busy = true;
      placed_[script] = Placement{chosen, ++tick_};
      if (options_.max_engines > 0 && placed_.size() > options_.max_engines) {
        auto oldest = placed_.end();
        for (auto it = placed_.begin(); it != placed_.end(); ++it) {
          if (oldest == placed_.end() || it->second.used < oldest->second.used) oldest = it;
        }
        placed_.erase(oldest);
      }
      return chosen;
    }
    if (released_.WaitUntil(mu_, until) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      *failure = errors::Run(kTimedOut);
      return kNone;
    }
  }
}

void ProcessPool::Release(std::size_t slot, std::unique_ptr<RunnerProcess> process, std::size_t engines) {
  std::unique_ptr<RunnerProcess> ended;  // ended outside the lock
  {
    MutexLock lock(mu_);
    Slot& s = slots_[slot];
    s.busy = false;
    if (stopped_) {
      ended = std::move(process);
    } else {
      s.process = std::move(process);
    }
    s.engines = s.process ? engines : 0;
    if (!s.process) {
      // Its engines are gone with it: the scripts find a runner afresh.
      for (auto it = placed_.begin(); it != placed_.end();) {
        it = it->second.slot == slot ? placed_.erase(it) : std::next(it);
      }
      // The replacement starts now, so that it is ready (or nearly) when the next call comes.
      if (!stopped_) {
        if (auto started = RunnerProcess::Start(options_.runner_command, Greeting()); started.ok()) {
          s.process = std::move(started).value();
        }
      }
    }
    s.pid = s.process ? s.process->pid() : 0;
  }
  released_.NotifyAll();
}

Result<json> ProcessPool::Run(const std::string& script, const std::vector<json>& args, TimePoint until) {
  Status failure = Ok();
  const std::size_t slot = Acquire(script, until, &failure);
  if (slot == kNone) return failure.error();
  std::unique_ptr<RunnerProcess> process;
  std::size_t engines = 0;
  {
    MutexLock lock(mu_);
    process = std::move(slots_[slot].process);
    engines = slots_[slot].engines;
  }
  auto result = Call(process, script, args, until, &engines);
  Release(slot, std::move(process), engines);
  return result;
}

Result<json> ProcessPool::Call(std::unique_ptr<RunnerProcess>& process, const std::string& script,
                               const std::vector<json>& args, TimePoint until, std::size_t* engines) {
  json answer;
  // A second attempt only when the runner ended on its own before reading the run.
  for (int attempt = 0;; ++attempt) {
    if (!process) {
      auto started = RunnerProcess::Start(options_.runner_command, Greeting());
      if (!started.ok()) return started.error();
      process = std::move(started).value();
      *engines = 0;
    }
    // A runner still starting (libraries loading) may take a moment past a short deadline.
    if (Status ready = process->Ready(until + kAnswerGrace); !ready.ok()) {
      process.reset();
      return ready.error();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Run(kTimedOut);
    json request{{"s", script}, {"a", args}, {"t", left.count()}};
    const auto outcome = process->Call(request, &answer, until + kAnswerGrace);
    if (outcome == RunnerProcess::Outcome::kAnswered) break;
    if (outcome == RunnerProcess::Outcome::kTimedOut) {
      log::Warn("脚本进程 {} 超时未响应, 已结束", process->pid());
      process.reset();
      return errors::Run(kTimedOut);
    }
    std::string how = process->EndText();
    const bool unsent = outcome == RunnerProcess::Outcome::kIdleGone || process->Replaced();
    process.reset();
    if (unsent && attempt == 0) {
      log::Warn("脚本进程已退出 ({}), 由新进程执行", how);
      continue;
    }
    log::Warn("脚本进程异常退出: {}", how);
    return errors::RunnerFailed("the script runner process " + how);
  }
  if (auto it = answer.find("l"); it != answer.end()) WriteLogs(*it);
  if (auto it = answer.find("p");
      it != answer.end() && it->is_array() && it->size() == 2 && options_.on_prepared) {
    options_.on_prepared(std::chrono::duration<double>((*it)[0].get<double>()), (*it)[1].get<bool>());
  }
  *engines = answer.value("n", std::size_t{0});
  if (auto it = answer.find("e"); it != answer.end()) return ErrorFromJson(*it);
  auto r = answer.find("r");
  if (r == answer.end()) return errors::Run("malformed answer from the script runner");
  json out = std::move(*r);
  RestoreSignedIntegers(out);
  return out;
}

void ProcessPool::WriteLogs(const json& lines) const {
  if (!lines.is_array()) return;
  for (const auto& line : lines) {
    if (!line.is_array() || line.size() != 2 || !line[1].is_string()) continue;
    const auto level = static_cast<log::Level>(std::clamp(line[0].get<int>(), 0, 3));
    if (options_.log_sink) {
      options_.log_sink(level, line[1].get<std::string>());
    } else if (log::Enabled(level)) {
      log::Write(level, nullptr, line[1].get<std::string>());
    }
  }
}

std::size_t ProcessPool::Engines() const {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& slot : slots_) n += slot.engines;
  return n;
}

std::vector<pid_t> ProcessPool::Pids() const {
  MutexLock lock(mu_);
  std::vector<pid_t> pids;
  for (const auto& slot : slots_) pids.push_back(slot.pid);
  return pids;
}

}  // namespace ds::script::detail
