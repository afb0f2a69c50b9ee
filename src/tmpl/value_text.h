// The text form of a template value when it is part of a longer text: texts as they are, numbers
// in their shortest decimal form (exponent form below 1e-4 and from 1e21), true/false, "<nil>"
// for null, objects as map[k:v …] in key order, lists (and byte sequences) as [a b …].
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ds::tmpl {

std::string ValueText(const nlohmann::json& value);

}  // namespace ds::tmpl
