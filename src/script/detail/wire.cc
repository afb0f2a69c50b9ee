#include "script/detail/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

ReadOutcome ReadAll(int fd, std::uint8_t* data, std::size_t size,
                    std::optional<std::chrono::steady_clock::time_point> until) {
  while (size > 0) {
    if (until) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadOutcome::kTimedOut;
      pollfd p{fd, POLLIN, 0};
      const int timeout =
          static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max()));
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ReadOutcome::kClosed;
      if (r == 0) continue;  // the loop's check ends the wait
    }
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadOutcome::kClosed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ReadOutcome::kOk;
}

}  // namespace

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
  std::uint8_t head[4];
  if (auto r = ReadAll(fd, head, sizeof head, until); r != ReadOutcome::kOk) return r;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t{head[i]} << (8 * i);
  if (size > kMaxMessage) return ReadOutcome::kClosed;
  std::vector<std::uint8_t> body(size);
  // Once a message has begun, the rest follows at once: only a runner dying in between stops it, and
  // that shows as a closed socket.
  if (auto r = ReadAll(fd, body.data(), body.size(), std::nullopt); r != ReadOutcome::kOk) return r;
  *message = nlohmann::json::from_cbor(body, true, false);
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
