// A service's entry in the platform's registry: the JSON value stored under
// "<namespace>/<name>/<id>" and the helpers that build its endpoint URLs.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ds::registry {

struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // "http://host:port", "grpc://host:port"

  nlohmann::json ToJson() const;
  // The stored text: members in the order id, name, version, metadata, endpoints.
  std::string ToJsonText() const;
  static Result<ServiceInstance> FromJson(std::string_view text);
};

// Parts of an endpoint URL "scheme://host:port" (host without IPv6 brackets); false when malformed.
struct EndpointParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
bool ParseEndpoint(std::string_view url, EndpointParts* out);

// "scheme://host:port"; a host containing ':' is bracketed.
std::string FormatEndpoint(std::string_view scheme, std::string_view host, int port);

// True for "", "0.0.0.0", "::" and "[::]": an address a server listens on but a peer cannot dial.
bool IsUnspecifiedHost(std::string_view host);

// One of this machine's addresses for peers to dial: the first non-loopback IPv4 address of an
// interface that is up, else a global IPv6 one, else "127.0.0.1".
std::string MachineAddress();

// A random (version 4) UUID in its 36-character text form.
std::string NewUuid();

}  // namespace ds::registry
