// `I18n`: the message catalogue together with the language of each project (the per-project table
// the refresher fills). Localises values for a project; a project whose language is unknown, or was
// stored empty, uses Chinese. Thread-safe: the table is behind one mutex, the catalogue is read-only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "i18n/catalogue.h"

namespace ds::oplog {

class I18n {
 public:
  explicit I18n(std::shared_ptr<const i18n::Catalogue> catalogue);

  // The project's language; the default language when never read or stored empty.
  std::string LanguageOf(std::string_view project) const;
  void SetLanguage(const std::string& project, const std::string& language);

  // `Convert`: a copy of `value` in which every text that is a message id of the catalogue (in the
  // project's language or through the fallback) is replaced by its message filled from `params`;
  // other texts, numbers, booleans and nulls are copied unchanged; objects and arrays recursively.
  nlohmann::json Convert(std::string_view project, const nlohmann::json& value,
                         const nlohmann::json& params) const;

  const i18n::Catalogue& catalogue() const { return *catalogue_; }

 private:
  std::shared_ptr<const i18n::Catalogue> catalogue_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> project_bundle_;  // guarded by mu_
};

}  // namespace ds::oplog
