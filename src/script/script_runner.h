// ScriptRunner runs user JavaScript (input/output scripts, signature scripts, template expressions).
// Every distinct script text gets one prepared engine (libraries loaded, script evaluated once, its
// `handler` found), cached by the MD5 digest of the text and dropped 300 s after its last use.
// Runs of one script are serialised; runs of different scripts proceed in parallel.
// Thread-safe. Stop() (or the destructor) ends the background sweep; engines still in use by a
// running call are released when that call returns. Destroy every runner before the process exits:
// the script engine shuts itself down at exit only when no engine is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "script/errors.h"

namespace ds::script {

namespace detail {
class EngineCache;
}

struct ScriptRunnerOptions {
  // Folder of the script libraries (bcd.js, buffer.js, …). Empty: "packages" beside the running
  // binary, then "packages" in the working directory.
  std::string packages_dir;
  // Longest run of one call (and of a script's first evaluation); past it the run fails with
  // "script timed out".
  std::chrono::milliseconds run_timeout{std::chrono::seconds(10)};
  // Garbage-collected heap one engine may use; a script that needs more fails.
  std::size_t heap_limit_bytes = std::size_t{256} << 20;
  std::chrono::seconds idle_expiry{300};
  std::chrono::seconds sweep_interval{600};
  std::shared_ptr<const Clock> clock;  // null: the system clock
  bool background_sweep = true;        // tests sweep by hand with Sweep()
  // Observers for the metrics, called with a duration and whether it succeeded: after an engine was
  // prepared (libraries loaded, script evaluated) and after a call ran. May be empty; must be cheap
  // and thread-safe.
  std::function<void(std::chrono::duration<double> took, bool ok)> on_prepared;
  std::function<void(std::chrono::duration<double> took, bool ok)> on_run;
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

  // Drops the engines unused for longer than the idle expiry; the background sweep calls it.
  void Sweep();
  std::size_t CachedEngines() const;
  // Ends the background sweep; idempotent.
  void Stop();

  // The folder the libraries were read from.
  const std::string& PackagesDir() const;

 private:
  explicit ScriptRunner(std::unique_ptr<detail::EngineCache> cache);
  std::unique_ptr<detail::EngineCache> cache_;
};

}  // namespace ds::script
