// The egress policy's verdicts: the ranges only the service's own position reaches, Allow and Deny
// entries (CIDRs, addresses, names, wildcard names; Deny wins), and the service's own listeners.
#include "egress/policy.h"

#include <gtest/gtest.h>

namespace {

using ds::egress::Address;
using ds::egress::EgressPolicy;
using ds::egress::Verdict;
using Kind = Verdict::Kind;

Address A(const std::string& text) {
  Address a{};
  EXPECT_TRUE(ds::egress::ParseAddress(text, &a)) << text;
  return a;
}

TEST(EgressPolicyTest, RestrictedRanges) {
  struct Case {
    const char* address;
    bool restricted;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"0.0.0.0", true},
      {"10.20.30.40", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"2001:4860:4860::8888", false},
      {"::127.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ds::egress::IsRestricted(A(c.address)), c.restricted) << c.address;
}

TEST(EgressPolicyTest, AllowDenyAndOwnListeners) {
  auto made = EgressPolicy::Make({"127.0.0.0/8", "10.1.0.0/16", "api.internal", "*.corp.example"},
                                 {"10.1.2.0/24", "blocked.example", "8.8.4.4"},
                                 {{"127.0.0.1", 18080}, {"0.0.0.0", 18081}});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  const EgressPolicy& p = *made;
  struct Case {
    const char* host;
    const char* address;
    int port;
    Kind kind;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 80, Kind::kAllowed},               // allowed by CIDR
      {"10.1.9.9", "10.1.9.9", 80, Kind::kAllowed},                 // allowed by CIDR
      {"10.1.2.3", "10.1.2.3", 80, Kind::kDenied},                  // Deny wins over Allow
      {"10.2.0.1", "10.2.0.1", 80, Kind::kRestrictedRange},         // private, not allowed
      {"api.internal", "192.168.5.5", 443, Kind::kAllowed},         // allowed by name
      {"API.Internal.", "192.168.5.5", 443, Kind::kAllowed},        // names compare case-blind
      {"x.corp.example", "172.20.0.1", 443, Kind::kAllowed},        // wildcard name
      {"corp.example", "172.20.0.1", 443, Kind::kRestrictedRange},  // the wildcard is for subdomains
      {"evil.example", "169.254.169.254", 80, Kind::kRestrictedRange},
      {"blocked.example", "93.184.216.34", 443, Kind::kDenied},  // public, denied by name
      {"dns.example", "8.8.4.4", 53, Kind::kDenied},             // public, denied by address
      {"example.com", "93.184.216.34", 443, Kind::kAllowed},     // public
      {"127.0.0.1", "127.0.0.1", 18080, Kind::kOwnListener},     // own listener despite Allow
      {"0.0.0.0", "0.0.0.0", 18080, Kind::kOwnListener},
      {"127.0.0.2", "127.0.0.2", 18081, Kind::kOwnListener},  // listener on every address
      {"127.0.0.2", "127.0.0.2", 18080, Kind::kAllowed},      // 18080 listens on 127.0.0.1 only
  };
  for (const auto& c : cases) {
    const Verdict v = p.Check(c.host, A(c.address), c.port);
    EXPECT_EQ(v.kind, c.kind) << c.host << " " << c.address << ":" << c.port;
    if (!v.allowed()) EXPECT_EQ(v.address, c.address);
  }
}

TEST(EgressPolicyTest, MalformedEntriesAreNamed) {
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/x", "::1/129", "a b/c", "http://x"}) {
    auto made = EgressPolicy::Make({bad}, {}, {});
    ASSERT_FALSE(made.ok()) << bad;
    EXPECT_NE(made.error().Text().find("App.Invoke.Egress.Allow"), std::string::npos) << made.error().Text();
  }
}

}  // namespace
