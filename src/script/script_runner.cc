#include "script/script_runner.h"

#include <utility>

#include "script/detail/engine_cache.h"
#include "script/detail/libraries.h"

namespace ds::script {

Result<std::unique_ptr<ScriptRunner>> ScriptRunner::Create(ScriptRunnerOptions options) {
  DS_ASSIGN_OR_RETURN(std::string dir, detail::FindPackagesDir(options.packages_dir));
  DS_ASSIGN_OR_RETURN(detail::Libraries libs, detail::LoadLibraries(dir));
  auto shared = std::make_shared<const detail::Libraries>(std::move(libs));
  return std::unique_ptr<ScriptRunner>(
      new ScriptRunner(std::make_unique<detail::EngineCache>(std::move(options), std::move(shared))));
}

ScriptRunner::ScriptRunner(std::unique_ptr<detail::EngineCache> cache) : cache_(std::move(cache)) {}

ScriptRunner::~ScriptRunner() = default;

Result<nlohmann::json> ScriptRunner::Run(const std::string& script, const std::vector<nlohmann::json>& args) {
  DS_ASSIGN_OR_RETURN(auto engine, cache_->Get(script));
  const auto& on_run = cache_->options().on_run;
  if (!on_run) return engine->Run(args);
  const auto start = std::chrono::steady_clock::now();
  auto result = engine->Run(args);
  on_run(std::chrono::steady_clock::now() - start, result.ok());
  return result;
}

void ScriptRunner::Sweep() {
  cache_->Sweep();
}
std::size_t ScriptRunner::CachedEngines() const {
  return cache_->Size();
}
void ScriptRunner::Stop() {
  cache_->Stop();
}
const std::string& ScriptRunner::PackagesDir() const {
  return cache_->PackagesDir();
}

}  // namespace ds::script
