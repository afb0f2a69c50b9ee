// Language tags of message files: taken from file names, checked, and compared without regard to
// case or to "_" versus "-".
#pragma once

#include <string>
#include <string_view>

namespace ds::i18n::detail {

// "en.yaml" -> "en"; "active.en.yaml" -> "en" (the part between the last two dots).
std::string LanguageOfFile(std::string_view file_name);
// A primary subtag of 2-3 letters followed by "-" or "_" separated subtags of 1-8 letters or digits.
bool ValidLanguage(std::string_view tag);
// Lower case, "_" as "-".
std::string NormaliseLanguage(std::string_view tag);
// "en-us" -> "en".
std::string BaseLanguage(std::string_view normalised);

}  // namespace ds::i18n::detail
