// Helpers the route handlers share: the request's project, body decoding (plain and wrapped), the
// "query" parameter, the client address, the module name in the log context.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_error.h"
#include "common/result.h"
#include "http/context.h"

namespace ds::http {

// "x-request-project" header, else the query parameter of that name, else "default".
std::string ProjectOf(const Context& ctx);

// Puts the request's project and the module name into the log context.
void SetModule(Context& ctx, const char* module);

// The request's token: "Authorization" starting with "Bearer " (exactly) gives the rest; any other
// non-empty header gives none; an empty header falls back to the query parameter "token" (a leading
// "Bearer " removed).
std::string TokenOf(const Request& req);

// Decodes the body as JSON. An empty or malformed body fails: a plain error with the decoder's text
// (plain body) or 400 code 100020001 (wrapped body).
Result<nlohmann::json> PlainBody(const Context& ctx);
Result<nlohmann::json> WrappedBody(const Context& ctx);

// Decodes the body into T through nlohmann's from_json; a conversion failure is treated like a
// decoding failure of the same kind.
template <typename T>
Result<T> BindPlain(const Context& ctx) {
  DS_ASSIGN_OR_RETURN(nlohmann::json j, PlainBody(ctx));
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return Error::Plain(JsonErrorText(e));
  }
}
Error WrappedBodyError(const std::string& decoder_text);
template <typename T>
Result<T> BindWrapped(const Context& ctx) {
  DS_ASSIGN_OR_RETURN(nlohmann::json j, WrappedBody(ctx));
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return WrappedBodyError(JsonErrorText(e));
  }
}

// The query parameter "query" as JSON: null when absent or empty; invalid JSON is 400 with `code` and
// the field "query".
Result<nlohmann::json> QueryParam(const Context& ctx, int code);

// Whether a Cache-Control header asks for a fresh answer: a "no-cache" or "max-age=0" directive (any
// case, among others).
bool AsksForFreshResult(std::string_view cache_control);

// The client address: first element of X-Forwarded-For (not trimmed), else X-Real-Ip, else the peer.
std::string RemoteAddrOf(const Request& req);

// Header names in canonical MIME form ("content-type" → "Content-Type").
std::string CanonicalHeaderName(std::string name);

// Percent-decoding as for URL paths ("+" stays "+"); false on a malformed escape.
bool PercentDecode(std::string_view in, std::string* out, bool plus_as_space = false);

}  // namespace ds::http
