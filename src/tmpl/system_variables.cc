/*
 * Resolves a variable record from this process's memo, then the shared cache, then the platform
 * client, and copies what a slower layer returns into the faster ones. Trouble with the shared
 * cache is only logged, so a lookup still succeeds as long as the platform answers. The memo's
 * lock is held just for map access, so concurrent misses of one key may each reach the platform.
 */
#include "tmpl/system_variables.h"

#include <utility>

#include "common/json_text.h"
#include "common/log.h"

namespace ds::tmpl {

SystemVariables::SystemVariables(platform::PlatformClient* platform, SharedCache* cache,
                                 std::shared_ptr<const Clock> clock)
    : platform_(platform), cache_(cache), clock_(clock ? std::move(clock) : DefaultClock()) {}

std::string SystemVariables::CacheKey(const std::string& project, const std::string& name) {
  return "ds:systemVariable:" + project + ":" + name;
}

void SystemVariables::Remember(const std::string& key, const nlohmann::json& record) {
  const auto now = clock_->Now();
  memo_.With([&](auto& memo) {
    // Expired entries are swept only above 1024 entries; live ones stay, so this is not a hard
    // limit.
    if (memo.size() > 1024) std::erase_if(memo, [&](const auto& kv) { return kv.second.expires <= now; });
    memo[key] = Memo{record, now + kMemoLifetime};
  });
}

Result<nlohmann::json> SystemVariables::Get(const std::string& project, const std::string& name) {
  const std::string key = CacheKey(project, name);
  const auto now = clock_->Now();
  std::optional<nlohmann::json> memo = memo_.With([&](auto& m) -> std::optional<nlohmann::json> {
    auto it = m.find(key);
    if (it == m.end() || it->second.expires <= now) return std::nullopt;
    return it->second.record;
  });
  if (memo) return *memo;

  if (cache_) {
    auto cached = cache_->Get(key);
    if (!cached.ok()) {
      log::Warn("读取系统变量缓存失败,变量:{},错误:{}", name, cached.error());
    } else if (*cached) {
      auto record = ParseJsonOrDiscarded(**cached);
      // Text that is not a JSON object counts as a miss, and the platform's record then replaces
      // it.
      if (record.is_object()) {
        Remember(key, record);
        return record;
      }
    }
  }
  if (!platform_) return Error::Plain("platform client not configured");
  DS_ASSIGN_OR_RETURN(nlohmann::json record, platform_->GetSystemVariable(project, name));
  if (cache_) {
    if (auto st = cache_->Set(key, record.dump(), kMemoLifetime); !st.ok()) {
      log::Warn("写入系统变量缓存失败,变量:{},错误:{}", name, st.error());
    }
  }
  Remember(key, record);
  return record;
}

}  // namespace ds::tmpl
