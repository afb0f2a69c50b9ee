/*
 * Reads the parts of a request that steps and route handlers share: project, token, caller
 * address, JSON body and query. Lookups with several sources try them in a fixed order and fall
 * back to a default or an empty text. The JSON readers return a Result, and differ mainly in the
 * error they build from the decoder's text.
 */
#include "http/request_helpers.h"

#include <cctype>

#include "common/errors.h"
#include "common/json_error.h"
#include "common/json_text.h"
#include "http/envelope.h"

namespace ds::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<nlohmann::json> ParseJson(const std::string& body) {
  // An empty body gets its own short text and never reaches the parser.
  if (body.empty()) return Error::Plain("EOF");
  return ParseJsonText(body);
}

}  // namespace

// Upper-cases the first letter and those after a "-", and lower-cases the rest: "x-request-ID"
// becomes "X-Request-Id".
std::string CanonicalHeaderName(std::string name) {
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return name;
}

// Decodes "%2F" as 2 * 16 + 15 = 47, which is "/". On false, `out` keeps what was decoded before
// the bad escape. `in` must not view `out`, which is cleared first.
bool PercentDecode(std::string_view in, std::string* out, bool plus_as_space) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// The result is never empty, so callers can build keys from it and compare it directly.
std::string ProjectOf(const Context& ctx) {
  std::string p = ctx.req.headers.Get("x-request-project");
  if (p.empty()) p = ctx.req.Query("x-request-project");
  return p.empty() ? "default" : p;
}

void SetModule(Context& ctx, const char* module) {
  ctx.log.project_id = ProjectOf(ctx);
  ctx.log.module = module;
}

// A non-empty Authorization header decides alone: with another scheme the result is empty and the
// query is not consulted. The prefix is case-sensitive, and optional in the query.
std::string TokenOf(const Request& req) {
  static constexpr std::string_view kBearer = "Bearer ";
  std::string auth = req.headers.Get("Authorization");
  if (!auth.empty()) {
    if (auth.size() >= kBearer.size() && std::string_view(auth).substr(0, kBearer.size()) == kBearer) {
      return auth.substr(kBearer.size());
    }
    return {};
  }
  std::string q = req.Query("token");
  if (std::string_view(q).substr(0, kBearer.size()) == kBearer) q.erase(0, kBearer.size());
  return q;
}

// Keeps only the decoder's text, as a plain error; WrappedBody reports the same failure through
// errors::BodyParse.
Result<nlohmann::json> PlainBody(const Context& ctx) {
  auto j = ParseJson(ctx.req.body);
  if (!j.ok()) return Error::Plain(j.error().Text());
  return j;
}

Error WrappedBodyError(const std::string& decoder_text) {
  return errors::BodyParse(decoder_text);
}

Result<nlohmann::json> WrappedBody(const Context& ctx) {
  auto j = ParseJson(ctx.req.body);
  if (!j.ok()) return WrappedBodyError(j.error().Text());
  return j;
}

// An absent or empty "query" is no error and gives a JSON null, which callers must expect.
// Malformed text gives a 400 with the caller's `code`, naming the field.
Result<nlohmann::json> QueryParam(const Context& ctx, int code) {
  std::string q = ctx.req.Query("query");
  if (q.empty()) return nlohmann::json();
  auto j = ParseJsonText(q);
  if (!j.ok()) return Error::NewWithField(400, code, "query", nlohmann::json::object(), j.error().Text());
  return j;
}

// Directives must match whole: "max-age=60, No-Cache" is true through its second part, while
// "max-age=60" alone is false.
bool AsksForFreshResult(std::string_view cache_control) {
  // Directives are comma-separated tokens; blanks around them do not count.
  while (!cache_control.empty()) {
    const auto comma = cache_control.find(',');
    std::string_view d = cache_control.substr(0, comma);
    cache_control = comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    std::string lower(d);
    // The cast to unsigned char is required, as tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "no-cache" || lower == "max-age=0") return true;
  }
  return false;
}

std::string RemoteAddrOf(const Request& req) {
  std::string xff = req.headers.Get("X-Forwarded-For");
  // Takes the text before the first comma, or the whole value if there is none.
  if (!xff.empty()) return xff.substr(0, xff.find(','));
  std::string real = req.headers.Get("X-Real-Ip");
  if (!real.empty()) return real;
  return req.peer;
}

}  // namespace ds::http
