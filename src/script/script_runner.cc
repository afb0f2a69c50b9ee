/*
 * Decides where scripts run and bounds each call in time. Create loads the libraries and then
 * builds either an engine cache in this process or a pool of runner processes; the other pointer
 * stays null, and the later methods branch on that. Both Run overloads meet in RunUntil, which
 * fixes one absolute end time, hands the call to the pool or to RunInProcess, and reports the
 * duration and outcome to on_run.
 */
#include "script/script_runner.h"

#include <utility>

#include "script/detail/engine_cache.h"
#include "script/detail/libraries.h"
#include "script/detail/process_pool.h"

namespace ds::script {

Result<std::unique_ptr<ScriptRunner>> ScriptRunner::Create(ScriptRunnerOptions options) {
  DS_ASSIGN_OR_RETURN(std::string dir, detail::FindPackagesDir(options.packages_dir));
  // Read here in both forms: a missing library fails the start, not the first script.
  DS_ASSIGN_OR_RETURN(detail::Libraries libs, detail::LoadLibraries(dir));
  std::unique_ptr<detail::EngineCache> cache;
  std::unique_ptr<detail::ProcessPool> pool;
  if (options.runner_command.empty()) {
    // options is passed without a move because the constructor call below still needs it.
    cache = std::make_unique<detail::EngineCache>(options,
                                                  std::make_shared<const detail::Libraries>(std::move(libs)));
  } else {
    ScriptRunnerOptions pool_options = options;
    // The pool gets the folder that was found, not the configured one, which may be empty.
    pool_options.packages_dir = dir;
    pool = std::make_unique<detail::ProcessPool>(std::move(pool_options));
  }
  return std::unique_ptr<ScriptRunner>(
      new ScriptRunner(std::move(options), std::move(cache), std::move(pool), std::move(dir)));
}

ScriptRunner::ScriptRunner(ScriptRunnerOptions options, std::unique_ptr<detail::EngineCache> cache,
                           std::unique_ptr<detail::ProcessPool> pool, std::string packages_dir)
    : options_(std::move(options)),
      cache_(std::move(cache)),
      pool_(std::move(pool)),
      packages_dir_(std::move(packages_dir)) {}

// Defaulted here because the header only forward-declares EngineCache and ProcessPool, and
// unique_ptr needs the complete types to delete them.
ScriptRunner::~ScriptRunner() = default;

Result<nlohmann::json> ScriptRunner::Run(const std::string& script, const std::vector<nlohmann::json>& args) {
  return RunUntil(script, args, std::nullopt);
}

Result<nlohmann::json> ScriptRunner::Run(const std::string& script, const std::vector<nlohmann::json>& args,
                                         const Deadline& deadline) {
  // A deadline already past ends the call before RunUntil, so on_run does not see it.
  if (deadline.Done()) return errors::Run(deadline.Reason());
  return RunUntil(script, args, deadline.deadline());
}

Result<nlohmann::json> ScriptRunner::RunUntil(const std::string& script,
                                              const std::vector<nlohmann::json>& args,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto start = std::chrono::steady_clock::now();
  // The whole call, waiting for a busy engine or runner included, keeps within the time limit.
  auto until = start + options_.run_timeout;
  // With a 10 s limit, a caller deadline 3 s away gives 3 s, and one 30 s away leaves the 10 s.
  if (deadline && *deadline < until) until = *deadline;
  auto result = pool_ ? pool_->Run(script, args, until) : RunInProcess(script, args, until);
  if (options_.on_run) options_.on_run(std::chrono::steady_clock::now() - start, result.ok());
  return result;
}

Result<nlohmann::json> ScriptRunner::RunInProcess(const std::string& script,
                                                  const std::vector<nlohmann::json>& args,
                                                  std::chrono::steady_clock::time_point until) {
  // Get and Run share one end time, so time spent obtaining the engine is taken from the handler's
  // run.
  DS_ASSIGN_OR_RETURN(auto engine, cache_->Get(script, until));
  return engine->Run(args, until);
}

void ScriptRunner::Sweep() {
  // Runner processes sweep their own engines.
  if (cache_) cache_->Sweep();
}
std::size_t ScriptRunner::CachedEngines() const {
  // Create sets exactly one of the two pointers, so a null pool_ means cache_ is there.
  return pool_ ? pool_->Engines() : cache_->Size();
}
void ScriptRunner::Stop() {
  if (cache_) cache_->Stop();
  if (pool_) pool_->Stop();
}
const std::string& ScriptRunner::PackagesDir() const {
  return packages_dir_;
}

}  // namespace ds::script
