#include "invoke/raw_sql.h"

#include <cctype>
#include <set>
#include <string>

#include "sql/dialect.h"
#include "tmpl/parser.h"
#include "tmpl/value_text.h"

namespace ds::invoke {
namespace {

using nlohmann::json;

enum class Place { kCode, kText, kName, kDollar, kLineComment, kBlockComment };

struct Scanner {
  bool mysql = false;  // ' and " delimit texts; backslash escapes inside them
  bool mssql = false;  // [ ] delimit names too
  bool pg = false;     // E'…' texts read backslash escapes; $tag$…$tag$ texts
  Place place = Place::kCode;
  char close = 0;               // the delimiter that ends the current text or name
  bool text_backslash = false;  // the current text reads backslash escapes
  bool escaped = false;
  std::string dollar_tag;
  char prev = ' ';

  void Feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const char next = i + 1 < s.size() ? s[i + 1] : '\0';
      switch (place) {
        case Place::kCode:
          if (c == '\'' || (mysql && c == '"')) {
            place = Place::kText;
            close = c;
            text_backslash = mysql || (pg && (prev == 'E' || prev == 'e'));
          } else if (pg && c == '$') {
            std::size_t j = i + 1;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            if (j < s.size() && s[j] == '$' && !std::isdigit(static_cast<unsigned char>(next))) {
              dollar_tag = std::string(s.substr(i, j - i + 1));
              place = Place::kDollar;
              i = j;
            }
          } else if (c == '"' || c == '`') {
            place = Place::kName;
            close = c;
          } else if (mssql && c == '[') {
            place = Place::kName;
            close = ']';
          } else if (c == '-' && next == '-') {
            place = Place::kLineComment;
            ++i;
          } else if (c == '#' && mysql) {
            place = Place::kLineComment;
          } else if (c == '/' && next == '*') {
            place = Place::kBlockComment;
            ++i;
          }
          break;
        case Place::kText:
        case Place::kName:
          if (escaped) {
            escaped = false;
          } else if (c == '\\' && text_backslash && place == Place::kText) {
            escaped = true;
          } else if (c == close) {
            // A doubled delimiter stays inside: the next character reopens it.
            place = Place::kCode;
            if (next == close) {
              place = close == '\'' || (mysql && close == '"') ? Place::kText : Place::kName;
              ++i;
            }
          }
          break;
        case Place::kDollar:
          if (c == '$' && s.substr(i, dollar_tag.size()) == dollar_tag) {
            place = Place::kCode;
            i += dollar_tag.size() - 1;
          }
          break;
        case Place::kLineComment:
          if (c == '\n') place = Place::kCode;
          break;
        case Place::kBlockComment:
          if (c == '*' && next == '/') {
            place = Place::kCode;
            ++i;
          }
          break;
      }
      prev = c;
    }
  }
};

Result<std::string> EscapeInside(std::string_view text, char close, bool backslash) {
  std::string out;
  for (char c : text) {
    if (c == '\0') return Error::Plain("SQL模板变量的值含有空字符");
    if (c == close) out += close;
    if (backslash && c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> Literal(const sql::Dialect& d, const json& v, bool top) {
  if (v.is_array() && top) {
    std::string out;
    for (const auto& item : v) {
      if (!out.empty()) out += ", ";
      DS_ASSIGN_OR_RETURN(std::string lit, Literal(d, item, false));
      out += lit;
    }
    return out.empty() ? std::string("NULL") : out;
  }
  if (v.is_array() || v.is_object() || v.is_binary()) return d.TextLiteral(tmpl::ValueText(v));
  if (v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos)
    return Error::Plain("SQL模板变量的值含有空字符");
  return d.Literal(v);
}

// A value's text inside a quoted text or name; a missing value reads as empty text there. Objects and
// lists are written as their JSON text, the form a column holding JSON expects.
std::string PlainText(const json& v) {
  if (v.is_null()) return {};
  if (v.is_object() || v.is_array()) return v.dump(-1, ' ', false, json::error_handler_t::replace);
  return v.is_string() ? v.get<std::string>() : tmpl::ValueText(v);
}

bool IsWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The lexers read the longest token they can, so a literal written flush against the statement's
// text can fuse with it into a token neither side wrote: "1-" and -1 give "1--1", a comment that
// swallows the rest of the line; "@" and -1 the operator "@-"; "t_" and 1e+300 the name "t_1e" and
// an addition; a text after a closing quote one text with an embedded quote. A space between them
// keeps each token whole. `before` is the statement's last character so far ('\0' at its start).
bool SpaceBefore(char before, std::string_view literal) {
  if (literal.empty() || before == '\0' || std::isspace(static_cast<unsigned char>(before))) return false;
  const char first = literal.front();
  // A sign may follow only what cannot take it into an operator or comment.
  if (first == '-' || first == '+') return before != '(' && before != ',';
  // A number that is more than digits ("1.5", "1e+300") would continue a name or number; plain
  // digits appended to a name ("t_{{n}}") are left as the template writes them.
  if ((std::isdigit(static_cast<unsigned char>(first)) || first == '.') && !AllDigits(literal))
    return IsWordChar(before) || before == '.';
  if (first == '\'') return before == '\'';
  return false;
}

// The same at the literal's end, against the first character of the text that follows.
bool SpaceAfter(char last, char after) {
  return last == '\'' && after == '\'';
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

}  // namespace

Result<std::string> RenderRawSql(const tmpl::TemplateEnv& env, std::string_view variables,
                                 std::string_view text, std::string_view dialect) {
  DS_ASSIGN_OR_RETURN(std::vector<tmpl::Piece> pieces, tmpl::ParseTemplate(text));
  const sql::Dialect* d = sql::FindDialect(dialect);
  if (!d) d = sql::FindDialect("postgres");  // kinds without a dialect still get standard escaping
  json vars;
  if (!variables.empty()) {
    vars = json::parse(variables, nullptr, false);
    if (vars.is_discarded()) return Error::Plain("invalid variables");
  }
  Scanner scan;
  scan.mysql = d->Conv() == sql::Convention::kMySQL || dialect == "mariadb";
  scan.mssql = d->Conv() == sql::Convention::kSQLServer;
  scan.pg = dialect == "postgres";
  std::string out;
  char literal_end = '\0';  // the last character of a literal just written outside quotes
  for (const auto& p : pieces) {
    if (p.kind == tmpl::PieceKind::kConstant) {
      std::string constant = ReplaceAll(p.inner, "@#$", "$");
      if (literal_end != '\0' && !constant.empty() && SpaceAfter(literal_end, constant.front()))
        constant.insert(constant.begin(), ' ');
      literal_end = '\0';
      scan.Feed(constant);
      out += constant;
      continue;
    }
    literal_end = '\0';
    DS_ASSIGN_OR_RETURN(json v, tmpl::EvaluateTemplate(env, vars, text.substr(p.start, p.end - p.start)));
    switch (scan.place) {
      case Place::kCode: {
        DS_ASSIGN_OR_RETURN(std::string lit, Literal(*d, v, true));
        if (SpaceBefore(out.empty() ? '\0' : out.back(), lit)) out += ' ';
        out += lit;
        literal_end = lit.empty() ? '\0' : lit.back();
        break;
      }
      case Place::kText: {
        if (scan.escaped) return Error::Plain("SQL模板变量不能紧跟在转义符之后");
        const std::string t = PlainText(v);
        DS_ASSIGN_OR_RETURN(std::string esc, EscapeInside(t, scan.close, scan.text_backslash));
        out += esc;
        break;
      }
      case Place::kName: {
        const std::string t = PlainText(v);
        DS_ASSIGN_OR_RETURN(std::string esc, EscapeInside(t, scan.close, false));
        out += esc;
        break;
      }
      case Place::kDollar: {
        const std::string t = PlainText(v);
        if (t.find('$') != std::string::npos || t.find('\0') != std::string::npos)
          return Error::Plain("SQL模板变量的值不能含有$");
        out += t;
        break;
      }
      default:
        return Error::Plain("SQL注释中不能使用模板变量");
    }
  }
  return out;
}

bool LooksLikeRead(std::string_view sql) {
  static const std::set<std::string, std::less<>> kReadStarts = {"select", "with",    "show",     "values",
                                                                 "table",  "explain", "describe", "desc"};
  static const std::set<std::string, std::less<>> kWriting = {
      "insert", "update",  "delete", "merge",   "replace", "upsert",  "truncate", "drop",   "alter", "create",
      "grant",  "revoke",  "call",   "exec",    "execute", "into",    "lock",     "copy",   "set",   "do",
      "load",   "handler", "rename", "comment", "vacuum",  "analyze", "refresh",  "notify", "listen"};
  bool first = true;
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
    std::string word(sql.substr(i, end - i));
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (first && !kReadStarts.count(word)) return false;
    if (kWriting.count(word)) return false;
    first = false;
    i = end;
  }
  return !first;
}

}  // namespace ds::invoke
