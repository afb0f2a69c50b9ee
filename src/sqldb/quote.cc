/*
 * Writes names and texts as SQL tokens for a database family, and checks whether a name is already
 * quoted. IdentQuote picks the quote character that QuoteIdent and IsQuotedIdent share, so what
 * the first writes the second accepts.
 */
#include "sqldb/quote.h"

namespace ds::sqldb {

char IdentQuote(Family f) {
  return f == Family::kMySQL || f == Family::kSQLite ? '`' : '"';
}

std::string QuoteIdent(Family f, std::string_view name) {
  const char q = IdentQuote(f);
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == '\0') continue;
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

bool IsQuotedIdent(Family f, std::string_view s) {
  const char q = IdentQuote(f);
  if (s.size() < 2 || s.front() != q || s.back() != q) return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\0') return false;
    if (inner[i] == q) {
      // Inside the outer quotes a quote character must come as a pair: `a``b` passes, `a`b` does
      // not.
      if (i + 1 >= inner.size() || inner[i + 1] != q) return false;
      ++i;
    }
  }
  return true;
}

std::string TextLiteral(Family f, std::string_view text, bool backslash_escapes) {
  std::string out;
  out.reserve(text.size() + 3);
  if (f == Family::kMySQL) {
    out += '\'';
    for (char c : text) {
      if (c == '\'') {
        out += "''";
      } else if (c == '\\' && backslash_escapes) {
        out += "\\\\";
      } else if (c == '\0' && backslash_escapes) {
        out += "\\0";
      } else {
        out += c;  // under NO_BACKSLASH_ESCAPES a NUL stands as itself (the text has a length)
      }
    }
    out += '\'';
    return out;
  }
  // Decided once for the whole text, because each piece reopened after a NUL starts with the same
  // opening.
  const bool e_string = f == Family::kPostgres && text.find('\\') != std::string_view::npos;
  const char* nul = f == Family::kSQLServer ? "CHAR(0)" : (f == Family::kPostgres ? "chr(0)" : "char(0)");
  const char* concat = f == Family::kSQLServer ? " + " : " || ";
  const char* open = e_string ? "E'" : "'";
  out += open;
  for (char c : text) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\' && e_string) {
      out += "\\\\";
    } else if (c == '\0') {
      // Closes the literal, joins the NUL function and reopens: on PostgreSQL a, NUL, b becomes
      // 'a' || chr(0) || 'b'.
      out += '\'';
      out += concat;
      out += nul;
      out += concat;
      out += open;
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace ds::sqldb
