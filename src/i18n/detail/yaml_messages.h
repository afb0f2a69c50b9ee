// Reading one message file: a flat YAML map from message id to text.
#pragma once

#include <map>
#include <string>

#include "common/result.h"

namespace ds::i18n::detail {

// An empty file holds no messages. Anything other than a map of scalars to scalars is an error that
// names the file.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadMessageFile(const std::string& path);

}  // namespace ds::i18n::detail
