/*
 * Reads single values out of a call's metadata and reduces gRPC peer texts to bare addresses.
 */
#include "rpc/call.h"

namespace ds::rpc {

std::string FirstValue(const Metadata& md, std::string_view key) {
  auto it = md.find(key);
  return it == md.end() ? std::string() : it->second;
}

// Reads the current metadata, not the received copy, so after a token exchange it returns the
// exchanged token.
MetaData GetMetaData(const Call& call) {
  return MetaData{FirstValue(call.metadata, "authorization"), FirstValue(call.metadata, "x-request-project")};
}

std::string PeerAddress(std::string_view peer) {
  auto strip_port = [](std::string_view hostport) {
    // Searches from the end because an IPv6 host contains colons itself.
    size_t colon = hostport.rfind(':');
    return colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
  };
  if (peer.rfind("ipv4:", 0) == 0) return std::string(strip_port(peer.substr(5)));
  if (peer.rfind("ipv6:", 0) == 0) {
    std::string_view host = strip_port(peer.substr(5));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
  }
  return std::string(peer);
}

}  // namespace ds::rpc
