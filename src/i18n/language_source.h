// Where the project languages come from, as the refresher needs it: the projects, and each project's
// settings record. The platform client implements it in the wiring (platform/setting_i18n.h), so the
// message texts and project languages stay below the platform module. Implementations are thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace ds::i18n {

class LanguageSource {
 public:
  virtual ~LanguageSource() = default;
  // `GetProjects`: the project records (each with "id").
  [[nodiscard]] virtual Result<nlohmann::json> GetProjects() const = 0;
  // `GetLanguage`: the project's settings record (its "language" is used); nullopt when there is no
  // settings record for the project (its language then stays as it was).
  [[nodiscard]] virtual Result<std::optional<nlohmann::json>> GetLanguage(
      const std::string& project) const = 0;
};

}  // namespace ds::i18n
