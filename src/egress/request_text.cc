/*
 * Checks, encodes and takes apart the text that goes into outbound requests. The functions work
 * only on the strings they are given and share no state, so they can be called in any order. One
 * byte-wise percent-encoder serves path parameters and form fields, which differ only in how a
 * space is written, and URL templates are filled through the path variant. URLs are cut by hand
 * into scheme, host and port, and text that does not fit yields an empty optional.
 */
#include "egress/request_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace ds::egress {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because toupper is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoding is lenient: a '%' without two hex digits after it stays as it is, so "100%" comes back
// unchanged. A '+' becomes a space, as in form encoding.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // For "%2F" the digits give 2 * 16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> AllowedMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",    "POST", "PUT",    "PATCH",
                                                               "DELETE", "HEAD", "OPTIONS"};
  std::string m = Upper(method);
  if (std::find(kMethods.begin(), kMethods.end(), m) == kMethods.end()) return std::nullopt;
  return m;
}

bool HasLineBreakOrNul(std::string_view text) {
  // The length 3 is spelled out because a view built from the literal alone would end before the
  // NUL and not search for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsHeaderName(std::string_view name) {
  static constexpr std::string_view kPunct = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kPunct.find(c) != std::string_view::npos;
  });
}

namespace {

// Unreserved bytes as they are, the rest percent-encoded; a space as "+" where the form encoding asks.
std::string PercentEncode(std::string_view value, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string EncodePathParameter(std::string_view value) {
  // A space must become %20 here, since a '+' in a path is a literal plus.
  return PercentEncode(value, false);
}

std::string FormEscape(std::string_view value) {
  return PercentEncode(value, true);
}

std::string SubstitutePath(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
  for (const auto& [name, value] : params) {
    const std::string from = "{" + name + "}";
    const std::string to = EncodePathParameter(value);
    // The search resumes behind the inserted value, so replaced text is not scanned again for the
    // same name. Braces in a value are encoded, so a value "{b}" goes in as "%7Bb%7D" and cannot
    // be taken for the placeholder of a later parameter.
    for (size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size())) {
      url.replace(at, from.size(), to);
    }
  }
  return url;
}

std::string Origin::Text() const {
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return scheme + "://" + host + (default_port ? "" : ":" + std::to_string(port));
}

std::optional<Origin> OriginOf(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = Lower(url.substr(0, colon));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Parsers disagree on a backslash; a URL holding one in its authority names no origin we trust.
  if (rest.find('\\') != std::string_view::npos) return std::nullopt;
  // Cuts user information at the last '@', so that in "user:pw@host:81" the first colon is not
  // taken for the one before the port.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  // Colons inside brackets belong to the address: "[::1]:8080" gives host "[::1]" and port "8080".
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (const size_t c = rest.find(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  o.host = Lower(host);
  while (!o.host.empty() && o.host.back() == '.') o.host.pop_back();
  if (o.host.empty()) return std::nullopt;
  // A bare trailing colon, as in "host:", counts as no port.
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
    // The number must use up the whole text, which refuses "80a" and "1:2", and lie in 1 to 65535.
    if (ec != std::errc() || end != port.data() + port.size() || o.port <= 0 || o.port > 65535)
      return std::nullopt;
  }
  return o;
}

std::string WithoutQueryParameters(std::string_view url, const std::vector<std::string>& names) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos || names.empty()) return std::string(url);
  const size_t hash = url.find('#', q);
  const std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
  std::string kept;
  size_t start = 0;
  // The bound is inclusive so that an empty last part is still visited; the final pass sets start
  // to size + 1 and ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    const std::string name = PercentDecode(part.substr(0, part.find('=')));
    if (!part.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      if (!kept.empty()) kept.push_back('&');
      // Kept parameters are copied undecoded. Removing "b" from "?a=1&b=2&c=%20" leaves
      // "?a=1&c=%20".
      kept.append(part);
    }
    start = end + 1;
  }
  std::string out(url.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace ds::egress
