/*
 * Decides whether an outgoing connection to a host, address and port may be made. Make parses the
 * allow and deny entries and the program's own listeners into a policy; Check then tests a target
 * against them and against the built-in restricted ranges. IPv4 and IPv6 share one 16-byte form,
 * with IPv4 held as ::ffff:a.b.c.d, so a single prefix comparison serves both.
 */
#include "egress/policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ds::egress {
namespace {

Address FromV4(const std::uint8_t* b) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::copy(b, b + 4, a.begin() + 12);
  return a;
}

bool IsMapped(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

Cidr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return Cidr{FromV4(bytes), 96 + bits};
}

// Only the leading bytes are given; the remaining ones count as zero, so an empty head stands for
// ::.
Cidr V6(std::initializer_list<std::uint8_t> head, int bits) {
  Cidr c;
  std::copy(head.begin(), head.end(), c.base.begin());
  c.bits = bits;
  return c;
}

// The ::/96 entry does not catch ordinary IPv4 addresses, because their mapped form has ff in
// bytes 10 and 11, inside the compared 96 bits.
const std::vector<Cidr>& RestrictedRanges() {
  static const std::vector<Cidr> kRanges = {
      V4(0, 0, 0, 0, 8),       // "this network"; 0.0.0.0 connects to the local host
      V4(10, 0, 0, 0, 8),      // private
      V4(100, 64, 0, 0, 10),   // shared address space (carrier-grade NAT)
      V4(127, 0, 0, 0, 8),     // loopback
      V4(169, 254, 0, 0, 16),  // link-local, cloud metadata services
      V4(172, 16, 0, 0, 12),   // private
      V4(192, 0, 0, 0, 24),    // protocol assignments
      V4(192, 168, 0, 0, 16),  // private
      V4(198, 18, 0, 0, 15),   // benchmarking
      V4(224, 0, 0, 0, 4),     // multicast
      V4(240, 0, 0, 0, 4),     // reserved, broadcast
      V6({}, 128),             // unspecified ::
      V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128),  // loopback ::1
      V6({}, 96),                                                 // IPv4-compatible (deprecated) ::a.b.c.d
      V6({0xfe, 0x80}, 10),                                       // link-local
      V6({0xfc}, 7),                                              // unique local
      V6({0xff}, 8),                                              // multicast
  };
  return kRanges;
}

// Brings names to one spelling for comparison: "Example.COM." becomes "example.com". Both the
// entries and the checked host must pass through here.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

}  // namespace

bool Cidr::Contains(const Address& a) const {
  int left = bits;
  for (size_t i = 0; i < a.size() && left > 0; ++i, left -= 8) {
    const std::uint8_t mask = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != (base[i] & mask)) return false;
  }
  return true;
}

// Accepts IPv4 or IPv6 text, with or without brackets. On failure *out is left untouched.
bool ParseAddress(std::string_view text, Address* out) {
  const std::string s = StripBrackets(text);
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    *out = FromV4(buf);
    return true;
  }
  // Text with a zone, such as fe80::1%eth0, is refused because Address has no place for the zone.
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::copy(buf, buf + 16, out->begin());
    return true;
  }
  return false;
}

std::string AddressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (IsMapped(a)) {
    inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return buf;
}

bool IsRestricted(const Address& a) {
  // NAT64 addresses carry an IPv4 address in their last four bytes: judge that one.
  static const Cidr kNat64 = V6({0, 0x64, 0xff, 0x9b}, 96);
  if (kNat64.Contains(a)) return IsRestricted(FromV4(a.data() + 12));
  const auto& ranges = RestrictedRanges();
  return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr& c) { return c.Contains(a); });
}

bool EgressPolicy::Rules::MatchesHost(std::string_view host) const {
  if (host.empty()) return false;
  const std::string h = Lower(StripBrackets(host));
  if (std::find(hosts.begin(), hosts.end(), h) != hosts.end()) return true;
  return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& suffix) {
    // Suffixes keep their leading dot: ".example.com" matches "a.example.com" but neither
    // "example.com" nor "badexample.com".
    return h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

bool EgressPolicy::Rules::Matches(std::string_view host, const Address& a) const {
  return MatchesHost(host) ||
         std::any_of(cidrs.begin(), cidrs.end(), [&](const Cidr& c) { return c.Contains(a); });
}

// Fails on the first malformed entry, naming its setting, so no policy with only part of the rules
// is returned.
Result<EgressPolicy> EgressPolicy::Make(const std::vector<std::string>& allow,
                                        const std::vector<std::string>& deny,
                                        const std::vector<Listener>& own) {
  auto read = [](const std::vector<std::string>& entries, const char* setting, Rules* rules) -> Status {
    for (const std::string& raw : entries) {
      std::string e = raw;
      e.erase(std::remove_if(e.begin(), e.end(), [](unsigned char c) { return std::isspace(c); }), e.end());
      if (e.empty()) continue;
      const size_t slash = e.find('/');
      Address a;
      if (slash != std::string::npos) {
        int bits = -1;
        const std::string_view len(e.data() + slash + 1, e.size() - slash - 1);
        auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
        if (!ParseAddress(std::string_view(e).substr(0, slash), &a) || ec != std::errc() ||
            end != len.data() + len.size()) {
          return Error::Plain(fmt::format("{}: \"{}\" is not a CIDR", setting, raw));
        }
        const bool v4 = e.find(':') == std::string::npos;
        if (bits < 0 || bits > (v4 ? 32 : 128))
          return Error::Plain(fmt::format("{}: \"{}\" has a prefix length out of range", setting, raw));
        rules->cidrs.push_back(Cidr{a, v4 ? 96 + bits : bits});
      } else if (ParseAddress(e, &a)) {
        // All 128 bits are compared for IPv4 too, because the stored form includes the mapped
        // prefix.
        rules->cidrs.push_back(Cidr{a, 128});
      } else if (e.rfind("*.", 0) == 0 && e.size() > 2) {
        // Drops only the star: "*.Example.com" is stored as ".example.com".
        rules->suffixes.push_back(Lower(e.substr(1)));
      } else if (std::all_of(e.begin(), e.end(), [](unsigned char c) {
                   return std::isalnum(c) || c == '-' || c == '.' || c == '_';
                 })) {
        rules->hosts.push_back(Lower(e));
      } else {
        return Error::Plain(
            fmt::format("{}: \"{}\" is neither a CIDR, an address nor a host name", setting, raw));
      }
    }
    return Ok();
  };
  EgressPolicy p;
  DS_RETURN_IF_ERROR(read(allow, "App.Invoke.Egress.Allow", &p.allow_));
  DS_RETURN_IF_ERROR(read(deny, "App.Invoke.Egress.Deny", &p.deny_));
  for (const Listener& l : own) {
    if (l.port <= 0) continue;
    OwnAddress o;
    o.port = l.port;
    const std::string host = StripBrackets(l.host);
    o.any = host.empty() || host == "0.0.0.0" || host == "::" || host == "localhost";
    if (!o.any && !ParseAddress(host, &o.address)) o.any = true;  // a name: judge every local address
    p.own_.push_back(o);
  }
  // Only IsOwnListener uses the interface addresses, so they are collected just when there is a
  // listener to compare with.
  if (!p.own_.empty()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          p.local_addresses_.push_back(FromV4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          Address a;
          std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, a.begin());
          p.local_addresses_.push_back(a);
        }
      }
      freeifaddrs(list);
    }
  }
  return p;
}

bool EgressPolicy::IsOwnListener(const Address& a, int port) const {
  static const Cidr kLoopback4 = V4(127, 0, 0, 0, 8);
  static const Cidr kThisNetwork = V4(0, 0, 0, 0, 8);
  Address loopback6{};
  loopback6[15] = 1;
  // Covers the addresses that lead back to this host: loopback, the unspecified ones and those
  // collected in Make.
  const bool local = kLoopback4.Contains(a) || kThisNetwork.Contains(a) || a == loopback6 || a == Address{} ||
                     std::find(local_addresses_.begin(), local_addresses_.end(), a) != local_addresses_.end();
  return std::any_of(own_.begin(), own_.end(), [&](const OwnAddress& o) {
    if (o.port != port) return false;
    // 0.0.0.0 and :: reach whatever listens on the local host.
    return o.any ? local : (a == o.address || kThisNetwork.Contains(a) || a == Address{});
  });
}

Verdict EgressPolicy::Check(std::string_view host, const Address& a, int port) const {
  Verdict v;
  if (deny_.Matches(host, a)) {
    v.kind = Verdict::Kind::kDenied;
  } else if (IsOwnListener(a, port)) {
    v.kind = Verdict::Kind::kOwnListener;
  } else if (IsRestricted(a) && !allow_.Matches(host, a)) {
    v.kind = Verdict::Kind::kRestrictedRange;
  }
  if (!v.allowed()) v.address = AddressText(a);
  return v;
}

// addr must not be null and must point to the full structure of its family, as the casts below
// rely on sa_family.
Verdict EgressPolicy::Check(std::string_view host, const sockaddr* addr) const {
  Address a{};
  int port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    a = FromV4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
    // The port is stored in network byte order, while the listeners' ports are compared as plain
    // integers.
    port = ntohs(in->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, a.begin());
    port = ntohs(in6->sin6_port);
  } else {
    Verdict v;
    v.kind = Verdict::Kind::kRestrictedRange;  // unix sockets and the like are never upstreams
    v.address = "non-IP address";
    return v;
  }
  return Check(host, a, port);
}

}  // namespace ds::egress
