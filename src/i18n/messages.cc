/*
 * Loads message texts from a directory tree of YAML files and looks them up by language and id.
 * Load walks the tree, sorts the paths and merges the files into one bundle per normalised
 * language; afterwards the texts are only read. Lookups by id go through Find, which tries the
 * requested language and then the default one.
 */
#include "i18n/messages.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "i18n/detail/language.h"
#include "i18n/detail/yaml_messages.h"

namespace ds::i18n {

namespace fs = std::filesystem;

namespace {

bool IsMessageFile(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".yaml" || ext == ".yml";
}

// "<language>.yaml" directly in the directory, hidden files left out, in file-name order.
std::vector<std::string> TopLevelLanguages(const std::vector<fs::path>& top_files) {
  std::vector<std::string> names;
  for (const auto& p : top_files) {
    std::string name = p.filename().string();
    // The extension is compared exactly here, so "en.yml" and "en.YAML" still supply texts but are
    // not listed.
    if (name.empty() || name[0] == '.' || p.extension() != ".yaml") continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> langs;
  for (const auto& n : names) {
    // Drops the 5 characters of ".yaml". "active.en.yaml" leaves "active.en", which is not a valid
    // tag, so it is not listed either.
    std::string lang = n.substr(0, n.size() - 5);
    if (detail::ValidLanguage(lang)) langs.push_back(detail::NormaliseLanguage(lang));
  }
  return langs;
}

}  // namespace

Messages::Messages(Bundles messages, std::vector<std::string> accept_languages)
    : accept_languages_(std::move(accept_languages)) {
  for (auto& [lang, texts] : messages) {
    auto& bundle = messages_[detail::NormaliseLanguage(lang)];
    for (auto& [id, text] : texts) bundle[id] = std::move(text);
  }
}

Result<Messages> Messages::Load(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Error::Plain(fmt::format("读取国际化目录{}错误: {}", dir, ec ? ec.message() : "not a directory"));
  }
  std::vector<fs::path> files;
  std::vector<fs::path> top_files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  // increment(ec) reports a failure through ec instead of throwing; the loop then ends and the
  // test after it returns the error.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || ec) continue;
    if (!IsMessageFile(it->path())) continue;
    files.push_back(it->path());
    if (it.depth() == 0) top_files.push_back(it->path());
  }
  if (ec) return Error::Plain(fmt::format("读取国际化目录{}错误: {}", dir, ec.message()));
  // A fixed order so that an id defined twice for one language resolves the same way on every start.
  std::sort(files.begin(), files.end());

  Bundles messages;
  for (const auto& file : files) {
    std::string lang = detail::LanguageOfFile(file.filename().string());
    // A single YAML file with an unsuitable name, such as "config.yaml", fails the whole load.
    if (!detail::ValidLanguage(lang)) {
      return Error::Plain(fmt::format("国际化文件{}错误: 文件名中的语言\"{}\"无效", file.string(), lang));
    }
    auto texts = detail::ReadMessageFile(file.string());
    if (!texts.ok()) return texts.error();
    auto& bundle = messages[detail::NormaliseLanguage(lang)];
    // The later path wins: in one folder, "b.en.yaml" replaces the ids also set in "a.en.yaml".
    for (auto& [id, text] : *texts) bundle[id] = std::move(text);
  }
  return Messages(std::move(messages), TopLevelLanguages(top_files));
}

const Messages::Texts* Messages::Bundle(std::string_view language) const {
  std::string lang = detail::NormaliseLanguage(language);
  if (auto it = messages_.find(lang); it != messages_.end()) return &it->second;
  // Only the first subtag is tried next: "zh-hant-tw" goes to "zh", not to "zh-hant".
  std::string base = detail::BaseLanguage(lang);
  if (base != lang) {
    if (auto it = messages_.find(base); it != messages_.end()) return &it->second;
  }
  return nullptr;
}

const std::string* Messages::Find(std::string_view language, std::string_view id) const {
  // The fallback works per id: one absent from the requested bundle is still sought in the default
  // language. The pointer returned leads into messages_ and is valid no longer than this object.
  for (std::string_view lang : {language, kDefaultLanguage}) {
    if (const auto* bundle = Bundle(lang)) {
      if (auto it = bundle->find(id); it != bundle->end()) return &it->second;
    }
  }
  return nullptr;
}

std::optional<std::string> Messages::Localize(std::string_view language, std::string_view id,
                                              const nlohmann::json& data) const {
  const std::string* text = Find(language, id);
  if (text == nullptr) return std::nullopt;
  return FillPlaceholders(*text, data);
}

std::optional<std::string> Messages::ForError(std::string_view language, const ResponseError& error) const {
  if (error.own_message) return std::nullopt;
  const std::string* text = Find(language, std::to_string(error.code));
  // A text whose placeholders the error's data cannot fill is not used; the caller gets nullopt
  // rather than a half-filled message.
  if (text == nullptr || !PlaceholdersFilled(*text, error.data)) return std::nullopt;
  return FillPlaceholders(*text, error.data);
}

bool Messages::Has(std::string_view language, std::string_view id) const {
  // Also true when only the default language has the id.
  return Find(language, id) != nullptr;
}

std::vector<std::string> Messages::Languages() const {
  std::vector<std::string> out;
  for (const auto& [lang, bundle] : messages_) {
    if (!bundle.empty()) out.push_back(lang);
  }
  return out;
}

}  // namespace ds::i18n
