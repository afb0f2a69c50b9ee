/*
 * Keeps each project's language in a table under a mutex and replaces message ids inside JSON
 * values with texts in that language. Convert looks the language up once and then walks the value
 * without the lock, so a SetLanguage in the meantime cannot mix two languages in one result.
 */
#include "i18n/i18n.h"

#include <utility>

namespace ds::i18n {

// A null pointer becomes an empty set of messages, so the other methods can dereference messages_
// without a test.
I18n::I18n(std::shared_ptr<const Messages> messages)
    : messages_(messages ? std::move(messages) : std::make_shared<const Messages>()) {}

std::string I18n::LanguageOf(std::string_view project) const {
  MutexLock lock(mu_);
  auto it = project_bundle_.find(project);
  if (it == project_bundle_.end() || it->second.empty()) return std::string(kDefaultLanguage);
  // Returned as a copy, because the entry may change once the lock is released.
  return it->second;
}

void I18n::SetLanguage(const std::string& project, const std::string& language) {
  MutexLock lock(mu_);
  project_bundle_[project] = language;
}

namespace {

nlohmann::json ConvertValue(const Messages& messages, const std::string& language,
                            const nlohmann::json& value, const nlohmann::json& params) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.empty()) return value;
      auto localised = messages.Localize(language, text, params);
      return localised ? nlohmann::json(std::move(*localised)) : value;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      // Only the values are localised; the keys stay as they are.
      for (const auto& [k, v] : value.items()) out[k] = ConvertValue(messages, language, v, params);
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(ConvertValue(messages, language, v, params));
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

nlohmann::json I18n::Convert(std::string_view project, const nlohmann::json& value,
                             const nlohmann::json& params) const {
  return ConvertValue(*messages_, LanguageOf(project), value, params);
}

}  // namespace ds::i18n
