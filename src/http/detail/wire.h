// An answer as it goes on the wire: status line and header fields, then the body as it is (the server
// writes the two with one call and never copies the body, which may be tens of megabytes).
#pragma once

#include <string>

#include "http/context.h"

namespace ds::http::detail {

// `version` is 10 or 11. Content-Length is always the body's (none, and no body, for 1xx, 204 and 304);
// Content-Length, Transfer-Encoding and Connection fields a handler set are replaced; a field whose name
// or value could end the line early is left out.
std::string SerializeHead(const Response& res, unsigned version, bool keep_alive);
// The head and the body in one text.
std::string SerializeResponse(const Response& res, unsigned version, bool keep_alive);
// Whether the answer carries its body (not 1xx, 204 or 304).
bool HasBody(const Response& res);

}  // namespace ds::http::detail
