/*
 * Turns a finished Response into HTTP/1.x text. The status line comes first, then the handler's
 * fields that pass the filter, then the framing fields worked out here from the version, the
 * keep-alive choice and the body size. SerializeHead and SerializeResponse both ask HasBody, so a
 * 204 gets neither a length nor bytes even when a handler filled in the body.
 */
#include "http/detail/wire.h"

#include <boost/beast/http/status.hpp>
#include <string_view>

namespace ds::http::detail {
namespace {

bool Framing(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
}

bool Token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  return true;
}

bool SafeValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

bool HasBody(const Response& res) {
  const int status = res.status;
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string SerializeHead(const Response& res, unsigned version, bool keep_alive) {
  const int status = res.status;
  const bool bodyless = !HasBody(res);
  std::string out;
  out.reserve(128 + res.headers.fields().size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : res.headers.fields()) {
    if (Framing(f.name) || !Token(f.name) || !SafeValue(f.value)) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  // Only a departure from the version's default is written: 1.0 closes unless told otherwise, 1.1
  // stays open.
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  // An empty body still gets "Content-Length: 0", which tells the client on a kept connection that
  // the answer is over.
  if (!bodyless) {
    out += "Content-Length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string SerializeResponse(const Response& res, unsigned version, bool keep_alive) {
  std::string out = SerializeHead(res, version, keep_alive);
  if (HasBody(res)) out += res.body;
  return out;
}

}  // namespace ds::http::detail
