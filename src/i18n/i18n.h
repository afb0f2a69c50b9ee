// `I18n`: the message texts together with the language of each project (the per-project table
// the refresher fills). Localises values for a project; a project whose language is unknown, or was
// stored empty, uses Chinese. Thread-safe: the table is behind one mutex, the messages are read-only.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"
#include "i18n/messages.h"

namespace ds::i18n {

class I18n {
 public:
  explicit I18n(std::shared_ptr<const Messages> messages);

  // The project's language; the default language when never read or stored empty.
  std::string LanguageOf(std::string_view project) const;
  void SetLanguage(const std::string& project, const std::string& language);

  // `Convert`: a copy of `value` in which every text that is a message id of the messages (in the
  // project's language or through the fallback) is replaced by its message filled from `params`;
  // other texts, numbers, booleans and nulls are copied unchanged; objects and arrays recursively.
  nlohmann::json Convert(std::string_view project, const nlohmann::json& value,
                         const nlohmann::json& params) const;

  const Messages& messages() const { return *messages_; }

 private:
  std::shared_ptr<const Messages> messages_;
  mutable Mutex mu_;
  std::map<std::string, std::string, std::less<>> project_bundle_ GUARDED_BY(mu_);
};

}  // namespace ds::i18n
