/*
 * Counts nesting over the raw text first and decodes only when that passes, so neither parser
 * builds a value deeper than its limit; one reports failure as an error, the other as a discarded
 * value.
 */
#include "common/json_text.h"

#include "common/json_error.h"

namespace ds {

bool JsonDepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // An escaped quote does not end the string, so the bracket in "a\"[" stays uncounted.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With max_depth 2, [[1]] passes, while [[[ fails at its third bracket.
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::string JsonTooDeepText(int max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

Result<nlohmann::json> ParseJsonText(std::string_view text, int max_depth) {
  if (!JsonDepthWithin(text, max_depth)) return Error::Plain(JsonTooDeepText(max_depth));
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Error::Plain(JsonErrorText(e));
  }
}

nlohmann::json ParseJsonOrDiscarded(std::string_view text, int max_depth) {
  if (!JsonDepthWithin(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace ds
