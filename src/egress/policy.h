// EgressPolicy: which addresses the service's outbound HTTP requests (interface invocations, token
// requests) may connect to. The service runs every project's requests from its own network position,
// so by default it refuses what only that position can reach: loopback, link-local (cloud metadata
// addresses among them), private and shared ranges, multicast, unspecified and reserved addresses, and
// the service's own listeners. Operators open private upstreams with Allow entries and close public
// ones with Deny entries (Deny wins). The check runs on the address actually connected to, after name
// resolution, so a name that resolves to a refused address is refused however it was written.
// Immutable after construction; thread-safe.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ds::egress {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
using Address = std::array<std::uint8_t, 16>;

struct Cidr {
  Address base{};
  int bits = 0;  // prefix length over the 16 bytes (an IPv4 /8 is 104)
  bool Contains(const Address& a) const;
};

// A listening socket of this service: host as configured ("0.0.0.0", "::" or empty mean every local
// address) and its port.
struct Listener {
  std::string host;
  int port = 0;
};

struct Verdict {
  enum class Kind { kAllowed, kRestrictedRange, kDenied, kOwnListener };
  Kind kind = Kind::kAllowed;
  std::string address;  // the refused address as text
  bool allowed() const { return kind == Kind::kAllowed; }
};

class EgressPolicy {
 public:
  // Entries: CIDRs ("10.0.0.0/8", "fd00::/8"), single addresses, host names ("api.internal") or
  // "*.example.com" (every subdomain). A malformed entry is an error naming it.
  static Result<EgressPolicy> Make(const std::vector<std::string>& allow,
                                   const std::vector<std::string>& deny, const std::vector<Listener>& own);

  // May a request for `host` (the URL's host, as written) connect to `addr`?
  Verdict Check(std::string_view host, const sockaddr* addr) const;
  Verdict Check(std::string_view host, const Address& addr, int port) const;

 private:
  struct Rules {
    std::vector<Cidr> cidrs;
    std::vector<std::string> hosts;     // exact names, lower case, no trailing dot
    std::vector<std::string> suffixes;  // ".example.com" for "*.example.com"
    bool MatchesHost(std::string_view host) const;
    bool Matches(std::string_view host, const Address& a) const;
  };
  struct OwnAddress {
    Address address{};
    bool any = false;  // the listener takes every local address
    int port = 0;
  };
  bool IsOwnListener(const Address& a, int port) const;

  Rules allow_, deny_;
  std::vector<OwnAddress> own_;
  std::vector<Address> local_addresses_;  // of this host's interfaces, for listeners on every address
};

// Parses an IPv4 or IPv6 address text ("[::1]" accepted); false when it is not one.
bool ParseAddress(std::string_view text, Address* out);
// The address as text (IPv4 for mapped addresses).
std::string AddressText(const Address& a);
// Loopback, link-local, private, shared, multicast, unspecified or reserved: reachable only from the
// service's own network position.
bool IsRestricted(const Address& a);

}  // namespace ds::egress
