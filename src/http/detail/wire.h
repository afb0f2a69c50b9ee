// An answer as it goes on the wire: status line, header fields and body in one buffer, written with one
// call (the frame's answers are small and complete when written).
#pragma once

#include <string>

#include "http/context.h"

namespace ds::http::detail {

// `version` is 10 or 11. Content-Length is always the body's (none, and no body, for 1xx, 204 and 304);
// Content-Length, Transfer-Encoding and Connection fields a handler set are replaced; a field whose name
// or value could end the line early is left out.
std::string SerializeResponse(const Response& res, unsigned version, bool keep_alive);

}  // namespace ds::http::detail
