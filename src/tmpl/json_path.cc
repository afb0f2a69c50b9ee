/*
 * Looks up values in a JSON document by a dotted path with indexes, wildcards and array queries.
 * JsonPathGet splits the path once, then Walk and WalkArray call each other, using up one part per
 * level until none is left. A query part is parsed by ParseQuery and tested per element by
 * Matches, which calls JsonPathGet again for the path inside the query. A path that leads nowhere
 * gives nullopt, which differs from a JSON null that was found.
 */
#include "tmpl/json_path.h"

#include <string>
#include <vector>

#include "common/json_text.h"

namespace ds::tmpl {

namespace {

using nlohmann::json;

// Splits at unescaped dots outside parentheses and quotes; keeps escapes for the key decoder.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  // Dots inside parentheses belong to a query: a.#(b.c==1).d splits into a, #(b.c==1) and d.
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // The escaped character is copied along with its backslash, so an escaped dot, parenthesis or
    // quote has no effect on the splitting.
    if (c == '\\' && i + 1 < path.size()) {
      cur += c;
      cur += path[++i];
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '"' && depth > 0) {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == '.' && depth == 0) {
      parts.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  parts.push_back(std::move(cur));
  return parts;
}

// Drops each escaping backslash and keeps the character after it; a lone backslash at the end
// stays.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// An escaped * or ? does not count, so such a key is looked up exactly.
bool HasWildcard(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '*' || s[i] == '?') {
      return true;
    }
  }
  return false;
}

// At most 18 digits, so the std::stoull in WalkArray cannot overflow.
bool IsIndex(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One parsed array query: the path inside the element, the operator and the literal to compare
// with. With all set it collects every match, otherwise it stops at the first.
struct Query {
  std::string path;  // empty: the element itself
  std::string op;
  json value;
  bool all = false;
};

bool ParseQuery(std::string_view comp, Query* q) {
  // comp is "#(...)" or "#(...)#"
  if (comp.size() < 3 || comp.substr(0, 2) != "#(") return false;
  // Takes the last parenthesis, so a literal may itself contain one.
  size_t close = comp.rfind(')');
  if (close == std::string_view::npos || close < 2) return false;
  std::string_view rest = comp.substr(close + 1);
  if (rest == "#") {
    q->all = true;
  } else if (!rest.empty()) {
    return false;
  }
  std::string_view body = comp.substr(2, close - 2);
  static const char* kOps[] = {"==", "!=", "<=", ">=", "!%", "<", ">", "%", "="};
  size_t best = std::string_view::npos;
  std::string op;
  for (const char* o : kOps) {
    size_t p = body.find(o);
    // The leftmost operator wins, and at the same position the longer one: in "age>=18" both ">="
    // and ">" are found at 3 and "=" at 4, so ">=" is taken.
    if (p != std::string_view::npos && (p < best || (p == best && std::string(o).size() > op.size()))) {
      best = p;
      op = o;
    }
  }
  if (best == std::string_view::npos) {  // "#(key)": the first element that has the key
    q->path = std::string(body);
    q->op = "exists";
    return true;
  }
  // The literal starts after the operator as written: "=" is one character, though it means "==".
  std::size_t op_len = op.size();
  if (op == "=") op = "==";
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  q->path = std::string(trim(body.substr(0, best)));
  q->op = op;
  std::string_view literal = trim(body.substr(best + op_len));
  json v = ParseJsonOrDiscarded(literal);
  // A literal that is not valid JSON is taken as text, so name==Tom compares with "Tom" while
  // age==18 compares with a number.
  q->value = v.is_discarded() ? json(std::string(literal)) : v;
  return true;
}

// Numbers compare as doubles, so 1 equals 1.0, and texts compare byte by byte. Other values of the
// same type are only tested for equality; different types clear comparable.
int Compare(const json& a, const json& b, bool* comparable) {
  *comparable = true;
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    const auto& x = a.get_ref<const std::string&>();
    const auto& y = b.get_ref<const std::string&>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.type() == b.type()) return a == b ? 0 : 1;
  *comparable = false;
  return 1;
}

bool Matches(const json& elem, const Query& q) {
  std::optional<json> v = q.path.empty() ? std::optional<json>(elem) : JsonPathGet(elem, q.path);
  if (q.op == "exists") return v.has_value();
  // An element without the path matches no comparison, not even "!=".
  if (!v) return false;
  if (q.op == "%" || q.op == "!%") {
    if (!v->is_string() || !q.value.is_string()) return false;
    bool m = WildcardMatch(v->get_ref<const std::string&>(), q.value.get_ref<const std::string&>());
    return q.op == "%" ? m : !m;
  }
  bool comparable = false;
  int c = Compare(*v, q.value, &comparable);
  if (q.op == "==") return comparable && c == 0;
  // Values of different types count as unequal, so "!=" holds for them, while the ordering
  // operators below reject them.
  if (q.op == "!=") return !comparable || c != 0;
  if (!comparable) return false;
  if (q.op == "<") return c < 0;
  if (q.op == "<=") return c <= 0;
  if (q.op == ">") return c > 0;
  if (q.op == ">=") return c >= 0;
  return false;
}

std::optional<json> Walk(const json& cur, const std::vector<std::string>& parts, size_t i);

std::optional<json> WalkArray(const json& arr, const std::vector<std::string>& parts, size_t i) {
  const std::string& comp = parts[i];
  if (comp == "#") {
    // A final "#" gives the number of elements; followed by more parts it collects the rest of the
    // path from each element, leaving out those where it is missing.
    if (i + 1 == parts.size()) return json(arr.size());
    json out = json::array();
    for (const auto& e : arr) {
      if (auto v = Walk(e, parts, i + 1)) out.push_back(std::move(*v));
    }
    return out;
  }
  Query q;
  if (ParseQuery(comp, &q)) {
    if (!q.all) {
      for (const auto& e : arr) {
        // Settles on the first match: if the rest of the path is missing there, the result is
        // nullopt and later matches are not tried.
        if (Matches(e, q)) return Walk(e, parts, i + 1);
      }
      return std::nullopt;
    }
    json out = json::array();
    for (const auto& e : arr) {
      if (!Matches(e, q)) continue;
      if (auto v = Walk(e, parts, i + 1)) out.push_back(std::move(*v));
    }
    return out;
  }
  if (IsIndex(comp)) {
    size_t idx = std::stoull(comp);
    if (idx >= arr.size()) return std::nullopt;
    return Walk(arr[idx], parts, i + 1);
  }
  return std::nullopt;
}

// Index i is the next part to use; once all are used, the current value is the result. A number,
// text or null with parts left gives nullopt.
std::optional<json> Walk(const json& cur, const std::vector<std::string>& parts, size_t i) {
  if (i == parts.size()) return cur;
  if (cur.is_array()) return WalkArray(cur, parts, i);
  if (!cur.is_object()) return std::nullopt;
  const std::string& comp = parts[i];
  if (HasWildcard(comp)) {
    for (const auto& [k, v] : cur.items()) {
      // The first matching key decides, in the object's iteration order, and other matching keys
      // are not tried. The part is passed with its escapes, which WildcardMatch reads itself.
      if (WildcardMatch(k, comp)) return Walk(v, parts, i + 1);
    }
    return std::nullopt;
  }
  auto it = cur.find(Unescape(comp));
  if (it == cur.end()) return std::nullopt;
  return Walk(*it, parts, i + 1);
}

}  // namespace

// Matches the whole text, with * for any run of bytes, ? for one byte and a backslash for a
// literal next character. It remembers just the last star, which avoids recursion.
bool WildcardMatch(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
      continue;
    }
    if (p < pattern.size()) {
      char pc = pattern[p];
      size_t width = 1;
      if (pc == '\\' && p + 1 < pattern.size()) {
        pc = pattern[p + 1];
        width = 2;
      } else if (pc == '?') {
        ++t;
        p += 1;
        continue;
      }
      if (pc == text[t]) {
        ++t;
        p += width;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // On a mismatch the last star takes one more byte and matching restarts after it. For "abcbd"
    // against "a*bd", the try at the first b fails on c, the star grows over "bc", and "bd" then
    // matches.
    p = star + 1;
    t = ++mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may remain in the pattern.
  return p == pattern.size();
}

std::optional<nlohmann::json> JsonPathGet(const nlohmann::json& doc, std::string_view path) {
  if (path.empty()) return std::nullopt;
  return Walk(doc, SplitPath(path), 0);
}

}  // namespace ds::tmpl
