/*
 * Finds {{...}} spans in a text and either checks that the data covers them or replaces them with
 * values. Both public functions scan alike: Trim strips the inner text, IsPath decides whether it
 * is a placeholder, and Resolve walks the data to its value. The two loops must keep agreeing on
 * what counts as a placeholder, or the check would no longer predict the filling.
 */
#include <string>

#include "i18n/messages.h"

namespace ds::i18n {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ".": the data itself; ".A.B": member B of member A. Null when a step is missing.
const nlohmann::json* Resolve(std::string_view path, const nlohmann::json& data) {
  const nlohmann::json* cur = &data;
  // The path must start with a dot, which callers establish with IsPath. For ".user.name" the loop
  // looks up "user", then "name" inside it; for "." nothing is left and the data itself is
  // returned.
  path.remove_prefix(1);
  while (!path.empty()) {
    auto dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    // Only objects can be stepped into, so a path through an array or a string gives null, as does
    // an empty step such as in ".a..b".
    if (name.empty() || !cur->is_object()) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}

// Strings go in without JSON quotes and null as nothing; other values appear as JSON text, so 3
// gives 3 and an array its bracketed form.
std::string Render(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

bool IsPath(std::string_view s) {
  if (s.empty() || s[0] != '.') return false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '{' || c == '}' || c == '|' || c == '(' || c == ')') return false;
  }
  return true;
}

}  // namespace

// A member that is present but null counts as filled, since Resolve still returns a pointer to it.
bool PlaceholdersFilled(std::string_view text, const nlohmann::json& data) {
  size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) return true;
    auto close = text.find("}}", open + 2);
    // An unclosed "{{" is literal text, so nothing after it can be missing.
    if (close == std::string_view::npos) return true;
    std::string_view inner = Trim(text.substr(open + 2, close - open - 2));
    if (IsPath(inner) && Resolve(inner, data) == nullptr) return false;
    pos = close + 2;
  }
  return true;
}

std::string FillPlaceholders(std::string_view text, const nlohmann::json& data) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    // In "a {{.X}} b", open is 2 and close is 6, so inner is ".X" and the scan resumes at 8.
    std::string_view inner = Trim(text.substr(open + 2, close - open - 2));
    out.append(text.substr(pos, open - pos));
    if (IsPath(inner)) {
      if (const auto* v = Resolve(inner, data)) out += Render(*v);
    } else {
      out.append(text.substr(open, close + 2 - open));  // not a placeholder: kept as written
    }
    pos = close + 2;
  }
  // Adds what follows the last closed span, including an unclosed "{{".
  out.append(text.substr(pos));
  return out;
}

}  // namespace ds::i18n
