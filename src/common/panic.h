// Error lines that carry the stack of the calling frame: for an exception that escaped a request or a
// call ("[panic]: <what>"), and for a failure answered as a server error. Shared by the HTTP and gRPC
// front ends.
#pragma once

#include <string_view>

#include "common/log.h"

namespace ds::log {

void ErrorWithStack(const Context& ctx, std::string_view text);
void Panic(const Context& ctx, std::string_view what);

}  // namespace ds::log
