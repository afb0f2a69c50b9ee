#include "script/detail/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

namespace ds::script::detail {

namespace {

// Far above any script text with its arguments; a length beyond it means a broken stream.
constexpr std::uint32_t kMaxMessage = 1u << 30;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a runner gone away is an answer, not a SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what is there, up to `size` bytes, adding the count to *got; waits for it in slices of the
// socket's receive timeout, giving up at `until` (when given).
ReadOutcome ReadSome(int fd, std::uint8_t* data, std::size_t size,
                     std::optional<std::chrono::steady_clock::time_point> until, std::size_t* got) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      *got += static_cast<std::size_t>(n);
      return ReadOutcome::kOk;
    }
    if (n == 0) return ReadOutcome::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadOutcome::kClosed;
    if (until && std::chrono::steady_clock::now() >= *until) return ReadOutcome::kTimedOut;
  }
}

ReadOutcome ReadAll(int fd, std::uint8_t* data, std::size_t size,
                    std::optional<std::chrono::steady_clock::time_point> until) {
  std::size_t got = 0;
  while (got < size) {
    if (auto r = ReadSome(fd, data + got, size - got, until, &got); r != ReadOutcome::kOk) return r;
  }
  return ReadOutcome::kOk;
}

}  // namespace

void SetReadSlice(int fd, std::chrono::milliseconds slice) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(slice.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((slice.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

bool WriteMessage(int fd, const nlohmann::json& message) {
  std::vector<std::uint8_t> frame(4);
  nlohmann::json::to_cbor(message, frame);
  const std::size_t size = frame.size() - 4;
  if (size > kMaxMessage) return false;
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  return WriteAll(fd, frame.data(), frame.size());
}

ReadOutcome ReadMessage(int fd, nlohmann::json* message,
                        std::optional<std::chrono::steady_clock::time_point> until) {
  // One receive takes the length and, for the usual small message, the whole body: the two sides
  // take turns, so nothing of a next message can follow it.
  std::uint8_t first[16384];
  std::size_t got = 0;
  while (got < 4) {
    if (auto r = ReadSome(fd, first + got, sizeof first - got, got == 0 ? until : std::nullopt, &got);
        r != ReadOutcome::kOk) {
      return r;
    }
  }
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t{first[i]} << (8 * i);
  if (size > kMaxMessage || got - 4 > size) return ReadOutcome::kClosed;
  std::vector<std::uint8_t> large;
  const std::uint8_t* body = first + 4;
  if (size > sizeof first - 4) {
    large.resize(size);
    std::copy(first + 4, first + got, large.begin());
    body = large.data();
  }
  // Once a message has begun, the rest follows at once: only a runner dying in between stops it, and
  // that shows as a closed socket.
  if (got - 4 < size) {
    std::uint8_t* rest = large.empty() ? first + got : large.data() + (got - 4);
    if (auto r = ReadAll(fd, rest, size - (got - 4), std::nullopt); r != ReadOutcome::kOk) return r;
  }
  *message = nlohmann::json::from_cbor(body, body + size, true, false);
  return message->is_discarded() ? ReadOutcome::kClosed : ReadOutcome::kOk;
}

nlohmann::json ErrorToJson(const Error& err) {
  nlohmann::json j{{"text", err.Text()}};
  if (const ResponseError* r = err.AsResponse()) {
    j["code"] = r->code;
    j["message"] = r->message;
    j["status"] = r->status_code;
    j["cause"] = r->cause;
    j["has_cause"] = r->has_cause;
    j["field"] = r->field;
    j["data"] = r->data;
    if (r->own_message) j["own"] = true;
  }
  return j;
}

Error ErrorFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error::Plain("malformed error from the script runner");
  std::string text = j.value("text", std::string());
  if (!j.contains("code")) return Error::Plain(std::move(text));
  ResponseError r;
  r.code = j.value("code", 0);
  r.message = j.value("message", std::string());
  r.status_code = j.value("status", 400);
  r.cause = j.value("cause", std::string());
  r.has_cause = j.value("has_cause", false);
  r.field = j.value("field", std::string());
  r.own_message = j.value("own", false);
  if (auto it = j.find("data"); it != j.end()) {
    r.data = *it;
    RestoreSignedIntegers(r.data);
  }
  Error e = Error::Response(std::move(r));
  return e.Text() == text ? e : e.Context(std::move(text));
}

void RestoreSignedIntegers(nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        j = static_cast<std::int64_t>(u);
      }
      break;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& v : j) RestoreSignedIntegers(v);
      break;
    default:
      break;
  }
}

}  // namespace ds::script::detail
