/*
 * Each query first asks SingleProject(): in that mode the answer is built here from the options,
 * before platform_ is looked at, so a null client does no harm. Otherwise the platform's answer,
 * or its error, goes to the caller.
 */
#include "platform/setting_i18n.h"

#include <utility>

namespace ds::platform {

namespace {
constexpr char kSingleProjectId[] = "default";
constexpr char kSingleProjectName[] = "默认项目";
}  // namespace

SettingI18n::SettingI18n(std::shared_ptr<platform::PlatformClient> platform, SettingI18nOptions options)
    : platform_(std::move(platform)), options_(std::move(options)) {}

Result<nlohmann::json> SettingI18n::GetProjects() const {
  if (SingleProject()) {
    return nlohmann::json::array({{{"id", kSingleProjectId}, {"name", kSingleProjectName}}});
  }
  if (!platform_) return Error::Plain("platform client missing");
  return platform_->QueryProjectAvailable();
}

Result<std::optional<nlohmann::json>> SettingI18n::GetLanguage(const std::string& project) const {
  if (SingleProject()) {
    return std::optional<nlohmann::json>(nlohmann::json{{"language", options_.single_project_language}});
  }
  if (!platform_) return Error::Plain("platform client missing");
  auto settings = platform_->QuerySetting(project);
  if (!settings.ok()) return settings.error();
  // Missing settings are a success with no value, unlike the failed query above, so callers can
  // tell the two apart.
  if (!settings->is_array() || settings->empty()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(settings->front());
}

}  // namespace ds::platform
