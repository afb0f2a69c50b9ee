/*
 * Captures the current thread's stack into a copy of the context, replacing any stack there, and
 * logs it at error level.
 */
#include "common/panic.h"

#include <boost/stacktrace.hpp>
#include <sstream>
#include <string>

namespace ds::log {

void ErrorWithStack(const Context& ctx, std::string_view text) {
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  Context lc = ctx;
  lc.stack = stack.str();
  Error(lc, "{}", text);
}

void Panic(const Context& ctx, std::string_view what) {
  ErrorWithStack(ctx, std::string("[panic]: ").append(what));
}

}  // namespace ds::log
