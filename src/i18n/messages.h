// The message texts ("messages"): texts of every language, keyed by message id (a decimal error code or an
// operation-log key), with {{.Name}} placeholders filled from template data. Loaded once at start-up
// from a directory tree of YAML files; read-only afterwards, so one instance is safely shared by all
// threads. The file format is described in locales/README.md.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ds::i18n {

// The language every lookup falls back to, and the one of a project whose language is unknown.
inline constexpr std::string_view kDefaultLanguage = "zh";

class Messages {
 public:
  // Language -> (message id -> text).
  using Texts = std::map<std::string, std::string, std::less<>>;  // message id -> text
  using Bundles = std::map<std::string, Texts, std::less<>>;

  // No texts at all: every lookup misses.
  Messages() = default;
  // Texts already in memory; `accept_languages` as for Load (tests, tools).
  explicit Messages(Bundles bundles, std::vector<std::string> accept_languages = {});

  // Walks `dir` and all its sub-directories and loads every *.yaml / *.yml file (extension in any
  // case). The language is the file-name part between the last two dots ("en.yaml", "active.en.yaml"
  // and "dg/en.yml" all hold "en"); the content is a flat map from message id to text. Texts of one
  // language from several files are merged. Fails when the directory cannot be walked or a file is
  // not such a map.
  [[nodiscard]] static Result<Messages> Load(const std::string& dir);

  // The text of `id` in `language`, else in the default language, with its placeholders filled from
  // `data` (a JSON object; a missing name fills in as an empty text). nullopt when neither has it.
  // `language` may be a tag such as "en-US": an exact match is preferred, then its base ("en").
  std::optional<std::string> Localize(std::string_view language, std::string_view id,
                                      const nlohmann::json& data = nlohmann::json::object()) const;

  // The text of an error's code in `language`, its placeholders filled from the error's data; nullopt
  // (the error keeps its own message) when the catalogue has no text for the code, the error was
  // raised with a text of its own, or its data does not fill every placeholder of the text.
  std::optional<std::string> ForError(std::string_view language, const ResponseError& error) const;

  // True when `id` resolves in `language` or through the fallback.
  bool Has(std::string_view language, std::string_view id) const;

  // Languages of the files "<language>.yaml" directly in the loaded directory (names starting with
  // "." skipped), in file-name order: the candidates for matching an Accept-Language header, the
  // first being the answer when nothing matches.
  const std::vector<std::string>& AcceptLanguages() const { return accept_languages_; }

  // Every language that has at least one message, sorted.
  std::vector<std::string> Languages() const;

 private:
  const Texts* Bundle(std::string_view language) const;
  const std::string* Find(std::string_view language, std::string_view id) const;

  Bundles messages_;
  std::vector<std::string> accept_languages_;
};

// Fills the {{.Name}} placeholders of `text` from `data` (see locales/README.md for the syntax).
std::string FillPlaceholders(std::string_view text, const nlohmann::json& data);
// Whether `data` has a value for every {{.Name}} placeholder of `text`.
bool PlaceholdersFilled(std::string_view text, const nlohmann::json& data);

}  // namespace ds::i18n
