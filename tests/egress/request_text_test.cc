// The request-text checks and encodings of outbound requests.
#include "egress/request_text.h"

#include <gtest/gtest.h>

namespace {

using namespace ds::egress;

TEST(RequestTextTest, MethodsAndHeaderNames) {
  EXPECT_EQ(AllowedMethod("get"), "GET");
  EXPECT_EQ(AllowedMethod("Options"), "OPTIONS");
  // Matching covers the whole string: case is folded, but "GET " is not trimmed to "GET", and the
  // empty string is no method.
  for (const char* m : {"CONNECT", "TRACE", "FLUSHALL", "GET ", "GET\r\n", ""})
    EXPECT_FALSE(AllowedMethod(m)) << m;
  EXPECT_TRUE(IsHeaderName("X-Api-Key"));
  for (const char* n : {"", "X A", "X:A", "X\r\nB", "é"}) EXPECT_FALSE(IsHeaderName(n)) << n;
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a".
  EXPECT_TRUE(HasLineBreakOrNul(std::string("a\0b", 3)));
  EXPECT_TRUE(HasLineBreakOrNul("a\rb"));
  EXPECT_FALSE(HasLineBreakOrNul("a\tb"));
}

TEST(RequestTextTest, PathParametersAreOneSegment) {
  // The slashes, "?" and "#" in the value are escaped so that it cannot start a new segment, a
  // query or a fragment. Dots stay as they are, and both {id} places are filled.
  EXPECT_EQ(SubstitutePath("/a/{id}/b/{id}", {{"id", "1/../x?y#"}}),
            "/a/1%2F..%2Fx%3Fy%23/b/1%2F..%2Fx%3Fy%23");
  EXPECT_EQ(SubstitutePath("/a/{id}", {{"id", "{id}"}}), "/a/%7Bid%7D");  // no second substitution
  EXPECT_EQ(EncodePathParameter("a-b_c.d~e"), "a-b_c.d~e");
}

TEST(RequestTextTest, Origins) {
  struct Case {
    const char* url;
    // A default port is dropped (443 for https), 8080 is kept, and 99999 exceeds 65535, so there
    // is no origin. Text before "@" is user information, so the host is what follows it.
    const char* origin;  // "" when none
  } cases[] = {
      {"http://Example.com/x", "http://example.com"},
      {"https://example.com:443/x", "https://example.com"},
      {"http://example.com:8080?q", "http://example.com:8080"},
      {"http://user:pw@example.com/x", "http://example.com"},
      {"http://api.example.com@evil.example/x", "http://evil.example"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://a\\@b/", ""},
      {"ftp://example.com", ""},
      {"/relative", ""},
      {"http://example.com:99999/", ""},
  };
  for (const auto& c : cases) {
    auto o = OriginOf(c.url);
    EXPECT_EQ(o ? o->Text() : "", c.origin) << c.url;
  }
}

TEST(RequestTextTest, CredentialParametersLeaveTheQuery) {
  EXPECT_EQ(WithoutQueryParameters("http://x/p?a=1&api_key=s&b=2#f", {"api_key"}), "http://x/p?a=1&b=2#f");
  // Names are compared after decoding, "api%5Fkey" being "api_key", and the "?" goes with the last
  // parameter.
  EXPECT_EQ(WithoutQueryParameters("http://x/p?api%5Fkey=s", {"api_key"}), "http://x/p");
  EXPECT_EQ(WithoutQueryParameters("http://x/p?a=1", {}), "http://x/p?a=1");
}

}  // namespace
