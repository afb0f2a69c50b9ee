// The messages between the service and its script runner processes, over a local stream socket: a
// 4-byte length (little-endian) and a CBOR document. CBOR keeps byte sequences (request bodies reach
// scripts as ArrayBuffers) and the split between integers and floating-point numbers.
//
// The service sends first a greeting with the runner's settings, then one run at a time:
//   greeting {packages_dir, run_timeout_ms, heap, memory, engines, idle_expiry_s, sweep_s}
//            -> {ok: true} | {e: error}
//   run      {s: script text, a: [arguments], t: milliseconds left}
//            -> {r: result} | {e: error}, with n (engines kept), l ([[level, text]] log lines) and
//               p ([seconds, ok] when the run prepared an engine)
// A runner that holds more memory than it may keep ends after an answer, before it reads the next
// run, with the exit status kExitReplaced: a run sent to it meanwhile can go to a fresh runner.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/error.h"

namespace ds::script::detail {

inline constexpr int kExitReplaced = 3;

enum class ReadOutcome { kOk, kTimedOut, kClosed };

// Sets how long a read waits before it looks at its deadline again (the socket's receive timeout):
// a message then costs one receive call, not a poll and a receive. A read with a deadline on a
// socket without a slice waits for data whatever the deadline.
void SetReadSlice(int fd, std::chrono::milliseconds slice);
// Writes one message; false when the peer is gone.
bool WriteMessage(int fd, const nlohmann::json& message);
// Reads one message, waiting at most until `until` (no bound when empty). kClosed also covers a
// broken or malformed stream: either way the peer cannot be talked to any more.
ReadOutcome ReadMessage(int fd, nlohmann::json* message,
                        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

nlohmann::json ErrorToJson(const Error& err);
Error ErrorFromJson(const nlohmann::json& j);

// CBOR keeps no sign of a non-negative integer: those that fit become signed again, as a script
// result made in this process would be.
void RestoreSignedIntegers(nlohmann::json& j);

}  // namespace ds::script::detail
