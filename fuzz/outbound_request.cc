// The outbound request builder's checks: path substitution, origins, query filtering, method and
// header-text checks, and the egress policy's entry reader and verdicts. Input: "url NUL value NUL
// entry"; every part optional.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "egress/policy.h"
#include "egress/request_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next = [&in]() {
    const size_t nul = in.find('\0');
    std::string_view part = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    return std::string(part);
  };
  const std::string url = next(), value = next(), entry = next();

  // A substituted parameter never brings a separator, a line break or a brace of its own.
  const std::string path = ds::egress::SubstitutePath("/a/{p}/b", {{"p", value}});
  if (path.rfind("/a/", 0) != 0 || path.size() < 5 || path.compare(path.size() - 2, 2, "/b") != 0) std::abort();
  if (path.substr(3, path.size() - 5).find_first_of("/?#{}\r\n") != std::string::npos) std::abort();
  if (ds::egress::HasLineBreakOrNul(path)) std::abort();

  if (auto o = ds::egress::OriginOf(url)) {
    if (o->scheme != "http" && o->scheme != "https") std::abort();
    if (o->port <= 0 || o->port > 65535 || o->host.empty()) std::abort();
    auto again = ds::egress::OriginOf(o->Text() + "/");
    if (!again || !(*again == *o)) std::abort();
  }
  const std::string filtered = ds::egress::WithoutQueryParameters(url, {value});
  if (filtered.size() > url.size()) std::abort();
  if (auto m = ds::egress::AllowedMethod(value); m && ds::egress::HasLineBreakOrNul(*m)) std::abort();

  auto policy = ds::egress::EgressPolicy::Make({entry}, {value}, {{url, 8080}});
  if (policy.ok()) {
    ds::egress::Address a{};
    if (ds::egress::ParseAddress(url, &a)) {
      const auto v = policy->Check(value, a, 80);
      if (!v.allowed() && v.address.empty()) std::abort();
    }
  }
  return 0;
}
