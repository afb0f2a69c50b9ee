/*
 * Converts a service instance to and from its registry JSON, and supplies the endpoint, address
 * and id helpers used to build one. ParseEndpoint and FormatEndpoint are counterparts: the first
 * strips IPv6 brackets from the host, the second puts them back. The functions keep no shared
 * state apart from a random generator per thread.
 */
#include "registry/service_instance.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <random>

#include "common/json_text.h"

namespace ds::registry {

nlohmann::json ServiceInstance::ToJson() const {
  return nlohmann::json{
      {"id", id}, {"name", name}, {"version", version}, {"metadata", metadata}, {"endpoints", endpoints}};
}

// Uses ordered_json because it keeps insertion order, whereas the plain json type of ToJson sorts
// members by key. The order of the assignments is therefore the order of the stored text.
std::string ServiceInstance::ToJsonText() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["version"] = version;
  j["metadata"] = metadata;
  j["endpoints"] = endpoints;
  return j.dump();
}

// Lenient on content: only text that is not a JSON object fails. A missing member or one of the
// wrong type reads as empty, and non-string metadata values or endpoints are dropped.
Result<ServiceInstance> ServiceInstance::FromJson(std::string_view text) {
  auto j = ParseJsonOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return Error::Plain("registry entry is not a JSON object");
  ServiceInstance si;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  si.id = str("id");
  si.name = str("name");
  si.version = str("version");
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (v.is_string()) si.metadata[k] = v.get<std::string>();
    }
  }
  if (auto it = j.find("endpoints"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) si.endpoints.push_back(e.get<std::string>());
    }
  }
  return si;
}

bool ParseEndpoint(std::string_view url, EndpointParts* out) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out->scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    out->host = std::string(rest.substr(1, close - 1));
    port_text = rest.substr(close + 2);
  } else {
    // The last colon separates the port, so the port is mandatory even without brackets.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    out->host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  }
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text: "80a", an empty port and one too large for int are all
  // rejected, as is anything outside 1 to 65535.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port <= 0 || port > 65535)
    return false;
  out->port = port;
  return true;
}

// Expects an IPv6 host without brackets, since it adds them whenever the host contains a colon.
std::string FormatEndpoint(std::string_view scheme, std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("{}://[{}]:{}", scheme, host, port);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

bool IsUnspecifiedHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

std::string MachineAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string v4, v6;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before the
    // family is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET && v4.empty()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) v4 = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      // Link-local addresses are valid only on their own link and need an interface scope, which
      // an endpoint URL here does not carry.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) v6 = buf;
    }
  }
  freeifaddrs(list);
  if (!v4.empty()) return v4;
  if (!v6.empty()) return v6;
  return "127.0.0.1";
}

std::string NewUuid() {
  // One generator per thread needs no lock; it is seeded on the thread's first call.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t r = rng();
    // Spreads each 64-bit draw over eight bytes, lowest byte first, so two draws fill all 16.
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // Keeps the low four bits and sets the high four to 4: 0xa7 becomes 0x47.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace ds::registry
