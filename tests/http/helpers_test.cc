/*
 * Checks the helpers that read a request's token, remote address and language, and the small
 * string helpers beside them. Most tests are tables whose requests come from WithHeaders and go
 * straight to the helper, with no engine or socket. The rows mainly fix precedence: which source
 * wins when several are present, and what is returned when none is.
 */
#include <gtest/gtest.h>

#include "http/middleware.h"
#include "http/request_helpers.h"
#include "http/server.h"

namespace ds::http {
namespace {

// The query pairs are stored as given, with no URL parsing. The fixed peer is what the address
// test expects when no proxy header is present.
Request WithHeaders(std::vector<std::pair<std::string, std::string>> h,
                    std::vector<std::pair<std::string, std::string>> q = {}) {
  Request r;
  for (auto& [k, v] : h) r.headers.Add(k, v);
  r.query = std::move(q);
  r.peer = "10.0.0.9:5555";
  return r;
}

// An Authorization header shuts out the query even when it yields no token. The "Bearer " prefix
// is case-sensitive in the header and is also stripped from a query value.
TEST(RequestHelpersTest, TokenExtraction) {
  struct Case {
    const char* name;
    Request req;
    std::string token;
  } cases[] = {
      {"bearer header", WithHeaders({{"Authorization", "Bearer abc"}}), "abc"},
      {"other scheme gives none even with the query",
       WithHeaders({{"Authorization", "Token abc"}}, {{"token", "q"}}), ""},
      {"lower-case bearer is not the prefix", WithHeaders({{"Authorization", "bearer abc"}}), ""},
      {"query", WithHeaders({}, {{"token", "q1"}}), "q1"},
      {"query with bearer", WithHeaders({}, {{"token", "Bearer q2"}}), "q2"},
      {"none", WithHeaders({}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenOf(c.req), c.token) << c.name;
}

// X-Forwarded-For comes before X-Real-Ip, and the peer is last. The first list entry is cut at the
// comma and not trimmed, so its leading space stays.
TEST(RequestHelpersTest, RemoteAddress) {
  struct Case {
    Request req;
    std::string addr;
  } cases[] = {
      {WithHeaders({{"X-Forwarded-For", " 1.1.1.1, 2.2.2.2"}, {"X-Real-Ip", "3.3.3.3"}}), " 1.1.1.1"},
      {WithHeaders({{"X-Real-Ip", "3.3.3.3"}}), "3.3.3.3"},
      {WithHeaders({}), "10.0.0.9:5555"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteAddrOf(c.req), c.addr);
}

// The lang query beats x-request-locale, which beats Accept-Language. The query value need not be
// in langs: "ja" is returned as it is. Accept-Language goes by weight, so zh-CN at 0.7 beats en at
// 0.1 and matches "zh". With no source at all the answer is "zh", not the first of langs.
TEST(RequestHelpersTest, LanguageChoice) {
  std::vector<std::string> langs = {"en", "zh"};
  struct Case {
    Request req;
    std::string lang;
  } cases[] = {
      {WithHeaders({{"x-request-locale", "en"}}, {{"lang", "ja"}}), "ja"},
      {WithHeaders({{"x-request-locale", "en"}, {"Accept-Language", "zh"}}), "en"},
      {WithHeaders({{"Accept-Language", "fr;q=0.9, en-GB;q=0.8"}}), "en"},
      {WithHeaders({{"Accept-Language", "en;q=0.1, zh-CN;q=0.7"}}), "zh"},
      {WithHeaders({{"Accept-Language", "fr"}}), "en"},  // nothing matches: the first message language
      {WithHeaders({}), "zh"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseLanguage(c.req, langs), c.lang);
}

TEST(RequestHelpersTest, PercentDecoding) {
  std::string out;
  EXPECT_TRUE(PercentDecode("a%2Fb+c", &out));
  EXPECT_EQ(out, "a/b+c");
  // The third argument turns '+' into a space, as in form data; without it '+' stays, as in the
  // decoding above.
  EXPECT_TRUE(PercentDecode("a+b%20c", &out, true));
  EXPECT_EQ(out, "a b c");
  // Escapes that are cut short or hold a non-hex digit make the call fail.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(PercentDecode(bad, &out)) << bad;
}

TEST(RequestHelpersTest, ConstantTimeEqualsAndJoinHostPort) {
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret1"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
  // An IPv6 host gets brackets so that its colons can't be confused with the one before the port.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
}

}  // namespace
}  // namespace ds::http
