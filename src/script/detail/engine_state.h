// What the natives of one engine share with the engine: set as the context's private data and
// touched only on the engine's thread, except `timed_out`, which the watchdog sets.
#pragma once

#include <jsapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/log.h"
#include "script/detail/libraries.h"

namespace ds::script::detail {

struct EngineState {
  std::shared_ptr<const Libraries> libraries;
  // The error that ends the current run when a native interrupts it (or the time limit passes).
  std::optional<Error> failure;
  std::atomic<bool> timed_out{false};
  std::chrono::steady_clock::time_point deadline;
  // Where logger and console lines go; empty: the service log.
  std::function<void(log::Level, std::string)> log_sink;
  // module.exports of required packages by file name.
  std::unique_ptr<JS::PersistentRootedObject> modules;
};

inline EngineState* StateOf(JSContext* cx) {
  return static_cast<EngineState*>(JS_GetContextPrivate(cx));
}

// Ends the current run with err: returns false without a pending exception, which scripts cannot catch.
inline bool Interrupt(JSContext* cx, Error err) {
  StateOf(cx)->failure = std::move(err);
  JS_ClearPendingException(cx);
  return false;
}

// Defines console, logger, apilib, crc, require and _state on the global. False with an exception
// pending on failure.
bool DefineNatives(JSContext* cx, JS::HandleObject global);

}  // namespace ds::script::detail
