/*
 * Checks the issuing and parsing of signed tokens, with time and revocation fully under the test's
 * control. The fixture gives the service a clock that stands still until it is advanced and an
 * in-memory store that can be told to fail; tests keep handles to both and change them after a
 * token is issued. Tokens that the service would not issue itself are built by signing claims
 * directly or by joining encoded segments. The last test covers the base64url coding beneath the
 * tokens.
 */
#include "auth/token_service.h"

#include <gtest/gtest.h>

#include <map>

#include "auth/jwt.h"

namespace ds::auth {
namespace {

using namespace std::chrono_literals;

// The same instant in two forms, a time point for the clock and seconds for the claims; change
// both together.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr int64_t kNowSec = 1'700'000'000;

class MapStore : public RevocationStore {
 public:
  // Only the presence of a key counts, not its number, and fail takes precedence over whatever the
  // map holds.
  Result<bool> Exists(const std::string& key) override {
    if (fail) return Error::Plain("connection refused");
    return keys.count(key) > 0;
  }
  std::map<std::string, int> keys;
  bool fail = false;
};

struct Fixture {
  // store and clock must stay declared before svc: members are initialised in declaration order,
  // and svc is built from both.
  std::shared_ptr<MapStore> store = std::make_shared<MapStore>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kNow);
  TokenService svc{{"HS512", "secret", 3600, "revoked:"}, store, clock};
};

// The default method and key match the fixture's service, so a token signed with the defaults
// passes the signature check.
std::string Sign(const nlohmann::ordered_json& claims, const std::string& alg = "HS512",
                 const std::string& key = "secret") {
  return SignJwt(claims, alg, key).value();
}

TEST(TokenServiceTest, IssueThenParseRoundTrip) {
  Fixture f;
  auto info = f.svc.Issue("root", "p1", kTokenTypeProject);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->token_type, "Bearer");
  EXPECT_EQ(info->expires_at, kNowSec + 3600);
  auto claims = f.svc.Parse(info->access_token);
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  EXPECT_EQ(claims->user_id, "root");
  EXPECT_EQ(claims->project_id, "p1");
  EXPECT_EQ(claims->token_type, "project");

  // The header names the method and the claims carry the time fields and the custom record.
  std::string token = info->access_token;
  std::string header, payload;
  ASSERT_TRUE(Base64UrlDecode(token.substr(0, token.find('.')), &header));
  EXPECT_EQ(nlohmann::json::parse(header), (nlohmann::json{{"typ", "JWT"}, {"alg", "HS512"}}));
  // The payload lies between the first and the last dot: in "hh.pp.ss" d1 is 2 and d2 is 5, so
  // substr(3, 2) gives "pp".
  size_t d1 = token.find('.'), d2 = token.rfind('.');
  ASSERT_TRUE(Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1), &payload));
  auto p = nlohmann::json::parse(payload);
  EXPECT_EQ(p["iat"], kNowSec);
  EXPECT_EQ(p["nbf"], kNowSec);
  EXPECT_EQ(p["custom"]["tokenType"], "project");
}

TEST(TokenServiceTest, SigningMethodSelection) {
  struct Case {
    std::string configured, expected;
  } cases[] = {{"HS256", "HS256"}, {"HS384", "HS384"}, {"HS512", "HS512"}, {"RS256", "HS512"}, {"", "HS512"}};
  for (const auto& c : cases) {
    // A null store is enough here because the service only issues. The last two cases show that a
    // name outside the three HMAC methods, or no name, ends up as HS512.
    TokenService svc({c.configured, "k", 60, ""}, nullptr, std::make_shared<FixedClock>(kNow));
    auto info = svc.Issue("u", "p", "project");
    ASSERT_TRUE(info.ok());
    std::string header;
    ASSERT_TRUE(Base64UrlDecode(info->access_token.substr(0, info->access_token.find('.')), &header));
    EXPECT_EQ(nlohmann::json::parse(header)["alg"], c.expected) << c.configured;
  }
}

// The token with its claims replaced (signature kept).
std::string Tamper(const std::string& token, const nlohmann::ordered_json& claims) {
  // Keeps the header with its dot and the signature with its dot, and swaps what lies between:
  // "h.p.s" becomes "h.", the new payload, then ".s".
  size_t d1 = token.find('.'), d2 = token.rfind('.');
  return token.substr(0, d1 + 1) + Base64UrlEncode(claims.dump()) + token.substr(d2);
}

TEST(TokenServiceTest, ParseFailures) {
  // Valid for another 60 seconds, so each signed case fails for the one thing it changes. In the
  // expired case exp equals the current second, which already counts as expired.
  nlohmann::ordered_json good = {{"exp", kNowSec + 60}, {"sub", "u"}, {"projectId", "p"}};
  // Works on a copy, so a changed claim does not leak into the next case.
  auto with = [&](const char* k, int64_t v) {
    auto c = good;
    c[k] = v;
    return c;
  };
  // A token signed with "none" or an unknown method.
  std::string none =
      Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(good.dump()) + ".";
  std::string rs =
      Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64UrlEncode(good.dump()) + ".c2ln";
  struct Case {
    const char* name;
    std::string token;
    int code;
  } cases[] = {
      {"empty", "", 100010002},
      {"garbage", "not-a-token", 100010001},
      {"two segments", "a.b", 100010001},
      {"wrong key", Sign(good, "HS512", "other"), 100010001},
      {"alg none", none, 100010001},
      {"rsa", rs, 100010001},
      {"expired", Sign(with("exp", kNowSec)), 100010001},
      {"issued in the future", Sign(with("iat", kNowSec + 10)), 100010001},
      {"not yet valid", Sign(with("nbf", kNowSec + 10)), 100010001},
      {"tampered payload", Tamper(Sign(good), with("exp", kNowSec + 999999)), 100010001},
  };
  Fixture f;
  // The empty token is the only case with code 100010002, the code a revoked token also gets;
  // whatever the code, the HTTP status is 401.
  for (const auto& c : cases) {
    auto r = f.svc.Parse(c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Code(), c.code) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().AsResponse()->status_code, 401) << c.name;
  }
}

TEST(TokenServiceTest, AnyHmacMethodIsAcceptedWithTheKey) {
  Fixture f;
  // There is no exp claim, and Parse is still expected to accept the token.
  nlohmann::ordered_json claims = {{"sub", "u"}, {"projectId", "p"}, {"custom", {{"tokenType", "spm"}}}};
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto r = f.svc.Parse(Sign(claims, alg));
    ASSERT_TRUE(r.ok()) << alg << ": " << r.error().Text();
    EXPECT_EQ(r->token_type, "spm");
  }
}

TEST(TokenServiceTest, RevocationAndStoreFailure) {
  Fixture f;
  std::string token = f.svc.Issue("u", "p", "project")->access_token;
  ASSERT_TRUE(f.svc.Parse(token).ok());
  // The key is the configured prefix followed by the complete token text.
  f.store->keys["revoked:" + token] = 1;
  auto revoked = f.svc.Parse(token);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().Code(), 100010002);

  // The revoked key is still in the map, yet the store's failure is what gets reported. A token
  // whose revocation cannot be checked is refused, not let through.
  f.store->fail = true;
  auto failed = f.svc.Parse(token);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Code(), 100010003);
  EXPECT_EQ(failed.error().AsResponse()->message, "store错误,connection refused");
}

TEST(TokenServiceTest, AVerifiedTokenStillExpiresAndCanBeRevoked) {
  Fixture f;
  std::string token = f.svc.Issue("u", "p", "project")->access_token;
  ASSERT_TRUE(f.svc.Parse(token).ok());
  ASSERT_TRUE(f.svc.Parse(token).ok());  // the second use comes from the verified-token cache
  // Revocation must be looked up even for a token that was already verified, otherwise a revoked
  // token would live on in the cache until it expires.
  f.store->keys["revoked:" + token] = 1;
  EXPECT_EQ(f.svc.Parse(token).error().Code(), 100010002);
  // With the key gone, the refusal below can only come from expiry, which the different code
  // confirms.
  f.store->keys.clear();
  // The advance equals the token's lifetime, so the clock lands exactly on its expiry second.
  f.clock->Advance(std::chrono::seconds(3600));
  auto expired = f.svc.Parse(token);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Code(), 100010001);
}

TEST(TokenServiceTest, RevokedTokenStaysRevokedInOtherSpellings) {
  Fixture f;
  std::string token = f.svc.Issue("u", "p", "project")->access_token;
  // Only the exact spelling is stored. A variant has another key and would slip past the lookup,
  // so it has to be refused before that.
  f.store->keys["revoked:" + token] = 1;
  // An HS512 signature is 64 bytes: its last character carries 4 unused bits, so 15 other characters
  // (and any padding) once decoded to the same bytes.
  const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> spellings = {token + "=", token + "=="};
  const size_t last = kAlphabet.find(token.back());
  ASSERT_NE(last, std::string::npos);
  for (size_t low = 1; low < 16; ++low) {
    std::string t = token;
    // Clears the low four bits of the last character's index and sets others: from index 16 ('Q'),
    // low = 1 gives 17 ('R').
    t.back() = kAlphabet[(last & ~size_t{15}) | low];
    spellings.push_back(t);
  }
  for (const auto& t : spellings) {
    auto r = f.svc.Parse(t);
    EXPECT_FALSE(r.ok()) << t;
  }
  EXPECT_EQ(f.svc.Parse(token).error().Code(), 100010002);
}

// Lengths 0 to 69 cover each remainder of a division by 3, which decides how many characters the
// last group has. The products i * 37 wrap around in a char, so bytes with the high bit set occur
// too.
TEST(JwtTest, Base64UrlRoundTripAllLengths) {
  std::string s;
  for (int i = 0; i < 70; ++i) {
    std::string out;
    ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(s), &out));
    EXPECT_EQ(out, s);
    s.push_back(static_cast<char>(i * 37));
  }
  std::string out;
  // One character carries 6 bits, too few for a byte, and '+' belongs to the ordinary base64
  // alphabet, not to the URL one.
  EXPECT_FALSE(Base64UrlDecode("a", &out));
  EXPECT_FALSE(Base64UrlDecode("ab+c", &out));
  // Only the canonical text of a byte string decodes.
  for (const char* odd : {"QQ==", "QQ=", "QR", "QUF=", "QUG", "QUFB="})
    EXPECT_FALSE(Base64UrlDecode(odd, &out)) << odd;
  // "QQ" holds 12 bits for one byte and its 4 spare bits are zero; "QR" sets one of them and is
  // refused above. Empty text is valid.
  for (const char* ok : {"QQ", "QUE", "QUFB", ""}) EXPECT_TRUE(Base64UrlDecode(ok, &out)) << ok;
}

}  // namespace
}  // namespace ds::auth
