/*
 * Finds the language tag in a message file's name, checks its form, and brings it to one spelling
 * so that tags can be compared as plain strings.
 */
#include "i18n/detail/language.h"

#include <cctype>

namespace ds::i18n::detail {

std::string LanguageOfFile(std::string_view file_name) {
  auto last = file_name.rfind('.');
  if (last == std::string_view::npos) return std::string(file_name);
  std::string_view stem = file_name.substr(0, last);
  auto prev = stem.rfind('.');
  return std::string(prev == std::string_view::npos ? stem : stem.substr(prev + 1));
}

bool ValidLanguage(std::string_view tag) {
  size_t i = 0;
  size_t n = 0;
  while (i < tag.size() && std::isalpha(static_cast<unsigned char>(tag[i]))) ++i, ++n;
  if (n < 2 || n > 3) return false;
  // Each separator must be followed by a subtag: "zh_Hans-CN" passes, "en-" fails with a count of
  // 0.
  while (i < tag.size()) {
    if (tag[i] != '-' && tag[i] != '_') return false;
    ++i;
    n = 0;
    while (i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i]))) ++i, ++n;
    if (n < 1 || n > 8) return false;
  }
  return true;
}

std::string NormaliseLanguage(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string BaseLanguage(std::string_view normalised) {
  // Only "-" is looked for, so the tag must be normalised first; "en" comes back whole.
  return std::string(normalised.substr(0, normalised.find('-')));
}

}  // namespace ds::i18n::detail
