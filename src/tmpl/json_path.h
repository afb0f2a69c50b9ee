// Reads a value out of a JSON document by a dotted path, as the template variables are addressed:
//   a.b.c           keys separated by "."; "a\.b" is the key "a.b"
//   list.0          an array element by index
//   list.#          the length of an array
//   list.#.name     the "name" of every element (elements without it are left out)
//   list.#(k==v)    the first element whose k equals v; "#(...)#" every such element; the
//                   operators are == != < <= > >= % (pattern) !% (not pattern), v a JSON literal
//                   (or bare text); "#(==v)" compares the element itself
//   a*c, a?c        the first key matching the pattern ("*" any run, "?" one character)
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace ds::tmpl {

// The value at path, or nothing when the path does not lead to a value.
std::optional<nlohmann::json> JsonPathGet(const nlohmann::json& doc, std::string_view path);

// Whether text matches a pattern of "*" (any run) and "?" (one character); "\" escapes.
bool WildcardMatch(std::string_view text, std::string_view pattern);

}  // namespace ds::tmpl
