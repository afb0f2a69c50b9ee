// Checks and encodings of the text of outbound HTTP requests. Values that reach a request line or a
// header come from stored settings and templates filled with request data, so a line break in one
// of them would add headers or a whole second request on the upstream connection; path parameters
// would climb out of the path they were meant for. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ds::egress {

// The methods an interface may send.
inline constexpr const char* kAllowedMethods = "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS";

// The method in upper case when it is one of kAllowedMethods; nullopt otherwise.
std::optional<std::string> AllowedMethod(std::string_view method);
// CR, LF or NUL anywhere in the text.
bool HasLineBreakOrNul(std::string_view text);
// A header name: a non-empty token (letters, digits and !#$%&'*+-.^_`|~).
bool IsHeaderName(std::string_view name);
// Every byte but the unreserved ones (letters, digits, -._~) percent-encoded: a path parameter stays
// one segment whatever it holds.
std::string EncodePathParameter(std::string_view value);
// application/x-www-form-urlencoded: unreserved bytes as they are, a space as "+", the rest
// percent-encoded (form bodies, and the client credentials of OAuth2's Basic authentication).
std::string FormEscape(std::string_view value);
// The URL with every "{name}" replaced by its encoded value.
std::string SubstitutePath(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

// Scheme, host and port of an absolute http(s) URL, lower case, the port filled in from the scheme.
struct Origin {
  std::string scheme;
  std::string host;  // IPv6 addresses keep their brackets
  int port = 0;
  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
  std::string Text() const;
};
std::optional<Origin> OriginOf(std::string_view url);

// The URL without the query parameters named in `names` (compared after percent-decoding).
std::string WithoutQueryParameters(std::string_view url, const std::vector<std::string>& names);

}  // namespace ds::egress
