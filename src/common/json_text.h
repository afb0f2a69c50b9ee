// Reading JSON that comes from outside the process (request bodies and parameters, metadata rows,
// upstream answers): the text's nesting is bounded before it is decoded, because every later step that
// walks a value (copying, printing, masking) recurses once per level and a deep enough text would
// overflow the stack. Stateless; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ds {

// Deepest accepted nesting of arrays and objects; no record of this service comes near it.
inline constexpr int kMaxJsonDepth = 64;

// True when no array or object of `text` nests deeper than `max_depth` (brackets inside strings do
// not count). The text need not be valid JSON.
bool JsonDepthWithin(std::string_view text, int max_depth = kMaxJsonDepth);

// The message of a refused text.
std::string JsonTooDeepText(int max_depth = kMaxJsonDepth);

// Decodes `text`: a plain error with the decoder's text when it is malformed, or JsonTooDeepText()
// when it nests deeper than `max_depth`.
Result<nlohmann::json> ParseJsonText(std::string_view text, int max_depth = kMaxJsonDepth);

// As nlohmann::json::parse(text, nullptr, false): a discarded value when malformed or too deep.
nlohmann::json ParseJsonOrDiscarded(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace ds
