// ScriptRunner runs user JavaScript (input/output scripts, signature scripts, template expressions).
// Every distinct script text gets one prepared engine (libraries loaded, script evaluated once, its
// `handler` found), cached by the text and dropped 300 s after its last use or, past the engine
// bound, least recently used first. Runs of one script are serialised; runs of different scripts
// proceed in parallel. A call never waits past its deadline: the run time limit counted from the
// call, or the caller's own deadline when earlier.
//
// Where the engines live: with a runner command, in a small pool of runner processes (this binary
// in its runner mode). A script then cannot take the service down: its memory (array buffers and
// everything else, not only the garbage-collected heap) is bounded by the process limits of its
// runner, and a runner that crashes or passes its limits fails the calls it was running and is
// replaced. Without a runner command the engines live in this process (tests, benches): the same
// interface, bounded by the heap limit only.
//
// Thread-safe. Stop() (or the destructor) ends the background sweep and the runner processes;
// engines still in use by a running call are released when that call returns. Destroy every runner
// before the process exits: the script engine shuts itself down at exit only when no engine is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/deadline.h"
#include "common/log.h"
#include "common/result.h"
#include "script/errors.h"

namespace ds::script {

namespace detail {
class EngineCache;
class ProcessPool;
}  // namespace detail

struct ScriptRunnerOptions {
  // Folder of the script libraries (bcd.js, buffer.js, …). Empty: "packages" beside the running
  // binary, then "packages" in the working directory.
  std::string packages_dir;
  // Longest run of one call (and of a script's first evaluation); past it the run fails with
  // "script timed out".
  std::chrono::milliseconds run_timeout{std::chrono::seconds(10)};
  // Garbage-collected heap one engine may use; a script that needs more fails.
  std::size_t heap_limit_bytes = std::size_t{256} << 20;
  // All memory one run may take beyond what its runner held before it (array buffers, strings,
  // the heap); a run that needs more fails with kCodeOutOfMemory. Enforced in runner processes only.
  std::size_t memory_limit_bytes = std::size_t{256} << 20;
  // Prepared engines kept at once (over all runner processes); past it the least recently used goes.
  std::size_t max_engines = 32;
  // The runner processes: the command that starts one (the number of its socket is appended) and
  // how many run at once. An empty command keeps the engines in this process.
  std::vector<std::string> runner_command;
  std::size_t runner_processes = 2;
  std::chrono::seconds idle_expiry{300};
  std::chrono::seconds sweep_interval{600};
  std::shared_ptr<const Clock> clock;  // null: the system clock
  bool background_sweep = true;        // tests sweep by hand with Sweep()
  // Observers for the metrics, called with a duration and whether it succeeded: after an engine was
  // prepared (libraries loaded, script evaluated) and after a call ran. May be empty; must be cheap
  // and thread-safe.
  std::function<void(std::chrono::duration<double> took, bool ok)> on_prepared;
  std::function<void(std::chrono::duration<double> took, bool ok)> on_run;
  // Where the scripts' logger and console lines go; empty: the service log. Runner processes send
  // theirs back with each answer, and they are written to the service log here.
  std::function<void(log::Level, std::string)> log_sink;
};

class ScriptRunner {
 public:
  // Reads the library files; fails when the folder or one of them is missing.
  static Result<std::unique_ptr<ScriptRunner>> Create(ScriptRunnerOptions options);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Calls the script's `handler` with args and returns its result as a plain value: objects,
  // arrays, strings, integers (integral numbers), floating-point numbers, booleans, null, and
  // byte sequences (json binary) for ArrayBuffers and typed arrays. Byte-sequence arguments
  // reach the script as ArrayBuffers.
  Result<nlohmann::json> Run(const std::string& script, const std::vector<nlohmann::json>& args);
  // The same, bounded also by the caller's deadline (waiting for an engine or a runner included).
  Result<nlohmann::json> Run(const std::string& script, const std::vector<nlohmann::json>& args,
                             const Deadline& deadline);

  // Drops the engines unused for longer than the idle expiry; the background sweep calls it.
  void Sweep();
  // Engines prepared and kept now (in runner processes: as they last reported).
  std::size_t CachedEngines() const;
  // Ends the background sweep; idempotent.
  void Stop();

  // The folder the libraries were read from.
  const std::string& PackagesDir() const;

 private:
  ScriptRunner(ScriptRunnerOptions options, std::unique_ptr<detail::EngineCache> cache,
               std::unique_ptr<detail::ProcessPool> pool, std::string packages_dir);
  Result<nlohmann::json> RunUntil(const std::string& script, const std::vector<nlohmann::json>& args,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);
  Result<nlohmann::json> RunInProcess(const std::string& script, const std::vector<nlohmann::json>& args,
                                      std::chrono::steady_clock::time_point until);

  ScriptRunnerOptions options_;
  std::unique_ptr<detail::EngineCache> cache_;  // engines in this process; null with runner processes
  std::unique_ptr<detail::ProcessPool> pool_;   // runner processes; null without a runner command
  std::string packages_dir_;
};

// The runner mode of the service binary: `<binary> --script-runner <fd>` serves script runs on the
// socket `fd` until it closes. Returns the process exit status.
inline constexpr const char kRunnerFlag[] = "--script-runner";
int ServeScriptRunner(int fd);

}  // namespace ds::script
