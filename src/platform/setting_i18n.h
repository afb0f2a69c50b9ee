// `SettingI18n`: where the project languages come from. Normally the platform (its available
// projects and each project's settings record); in a single-project deployment a fixed language for
// the one project "default", with no platform call at all. Thread-safe when the client is.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"
#include "i18n/language_source.h"
#include "platform/platform_client.h"

namespace ds::platform {

struct SettingI18nOptions {
  // Non-empty: the deployment runs the single project "default" in this language and asks the
  // platform for nothing (configuration: App.SingleProjectLanguage, see locales/README.md).
  std::string single_project_language;
};

class SettingI18n final : public i18n::LanguageSource {
 public:
  // `platform` may be null only in single-project mode.
  SettingI18n(std::shared_ptr<platform::PlatformClient> platform, SettingI18nOptions options = {});

  bool SingleProject() const { return !options_.single_project_language.empty(); }

  // `GetProjects`: the project records (each with "id").
  [[nodiscard]] Result<nlohmann::json> GetProjects() const override;
  // `GetLanguage`: the project's settings record (its "language" is used); nullopt when the platform
  // holds no settings record for the project (its language then stays as it was).
  [[nodiscard]] Result<std::optional<nlohmann::json>> GetLanguage(const std::string& project) const override;

 private:
  std::shared_ptr<platform::PlatformClient> platform_;
  SettingI18nOptions options_;
};

}  // namespace ds::platform
