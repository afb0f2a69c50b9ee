#include "sqldb/detail/text.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "common/digits.h"

namespace ds::sqldb::detail {
namespace {

// Skips a quoted text, identifier or comment starting at i; returns the index after it, or i when
// nothing starts there.
size_t SkipOpaque(std::string_view sql, size_t i, bool backslash_escapes) {
  const char c = sql[i];
  if (c == '\'' || c == '"' || c == '`' || c == '[') {
    const char close = c == '[' ? ']' : c;
    size_t j = i + 1;
    while (j < sql.size()) {
      if (backslash_escapes && sql[j] == '\\' && c != '[' && c != '`') {
        j += 2;
        continue;
      }
      if (sql[j] == close) {
        if (j + 1 < sql.size() && sql[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return sql.size();
  }
  if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
    const size_t e = sql.find('\n', i);
    return e == std::string_view::npos ? sql.size() : e + 1;
  }
  if (c == '#') {
    const size_t e = sql.find('\n', i);
    return e == std::string_view::npos ? sql.size() : e + 1;
  }
  if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
    const size_t e = sql.find("*/", i + 2);
    return e == std::string_view::npos ? sql.size() : e + 2;
  }
  return i;
}

}  // namespace

namespace {

// Copies quoted texts, identifiers and comments unchanged; at every other position asks
// placeholder_at(i, &out) whether a placeholder starts there, which appends its replacement and
// returns the index after it (or i when none starts there).
Result<std::string> Rewrite(std::string_view sql, bool backslash_escapes,
                            const std::function<Result<size_t>(size_t i, std::string* out)>& placeholder_at) {
  std::string out;
  out.reserve(sql.size());
  for (size_t i = 0; i < sql.size();) {
    const size_t skip = SkipOpaque(sql, i, backslash_escapes);
    if (skip != i) {
      out.append(sql.substr(i, skip - i));
      i = skip;
      continue;
    }
    DS_ASSIGN_OR_RETURN(const size_t next, placeholder_at(i, &out));
    if (next == i)
      out += sql[i++];
    else
      i = next;
  }
  return out;
}

}  // namespace

Result<std::string> RewriteQuestionMarks(std::string_view sql,
                                         const std::function<Result<std::string>(int)>& on_placeholder,
                                         bool backslash_escapes) {
  int index = 0;
  return Rewrite(sql, backslash_escapes, [&](size_t i, std::string* out) -> Result<size_t> {
    if (sql[i] != '?') return i;
    DS_ASSIGN_OR_RETURN(std::string piece, on_placeholder(index++));
    *out += piece;
    return i + 1;
  });
}

Result<std::string> RewriteAtParams(std::string_view sql,
                                    const std::function<Result<std::string>(int)>& on_placeholder) {
  // SQL Server reads no backslash escapes inside quoted texts.
  return Rewrite(sql, false, [&](size_t i, std::string* out) -> Result<size_t> {
    if (!(sql[i] == '@' && i + 2 < sql.size() && (sql[i + 1] == 'p' || sql[i + 1] == 'P') &&
          std::isdigit(static_cast<unsigned char>(sql[i + 2])))) {
      return i;
    }
    size_t j = i + 2;
    int n = 0;
    while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) n = n * 10 + (sql[j++] - '0');
    if (n < 1) return Error::Plain(fmt::format("invalid placeholder @p{}", n));
    DS_ASSIGN_OR_RETURN(std::string piece, on_placeholder(n - 1));
    *out += piece;
    return j;
  });
}

}  // namespace ds::sqldb::detail
