// When OAuth2Tokens asks its token endpoint again, on a clock the test moves (no waiting): a token's
// lifetime less the refresh margin (at most half the lifetime), a missing expires_in, a refused token,
// settings that changed, and the answers it cannot use. The endpoint is a loopback server of the test.
#include <gtest/gtest.h>

#include <atomic>

#include "invoke/oauth2.h"
#include "support/http_upstream.h"

namespace ds::invoke {
namespace {

using ds::testing::HttpUpstream;
using ds::testing::UpstreamAnswer;
using ds::testing::UpstreamRequest;
using nlohmann::json;

class OAuth2TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<HttpUpstream>([this](const UpstreamRequest&) {
      const int n = ++fetches_;
      json body = {{"access_token", "tok-" + std::to_string(n)}, {"token_type", "bearer"}};
      if (!expires_in_.is_null()) body["expires_in"] = expires_in_;
      return UpstreamAnswer{200, {{"Content-Type", "application/json"}}, body.dump()};
    });
    clock_ = std::make_shared<FixedClock>(std::chrono::system_clock::now());
    setting_.token_url = upstream_->Base() + "/token";
    setting_.client_id = "c";
    setting_.client_secret = "s";
    call_.deadline = Deadline::WithTimeout(std::chrono::seconds(10));
    call_.project = "p";
    call_.owner = {OAuth2Owner::Kind::kInterface, "i1"};
  }

  std::unique_ptr<OAuth2Tokens> Tokens(std::chrono::seconds margin) {
    OAuth2Options o;
    o.client = std::make_shared<HttpClient>(HttpClientOptions{});
    o.clock = clock_;
    o.refresh_margin = margin;
    o.default_lifetime = std::chrono::seconds(100);
    return std::make_unique<OAuth2Tokens>(std::move(o));
  }
  std::string TokenNow(OAuth2Tokens& t) {
    auto r = t.Token(call_, setting_);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : "";
  }

  std::unique_ptr<HttpUpstream> upstream_;
  std::atomic<int> fetches_{0};
  json expires_in_ = 600;
  std::shared_ptr<FixedClock> clock_;
  catalog::OAuth2Setting setting_;
  OAuth2Call call_;
};

TEST_F(OAuth2TokensTest, ATokenServesUntilItsLifetimeLessTheMargin) {
  struct Case {
    json expires_in;
    int margin;
    int still_fresh_at;  // seconds after the fetch: the same token
    int renewed_at;      // seconds after the fetch: the next one
  } cases[] = {
      {600, 60, 539, 540},
      {"600", 60, 539, 540},  // a numeric text, as some endpoints send it
      {10, 60, 4, 5},         // the margin takes at most half a short lifetime
      {nullptr, 60, 49, 50},  // no expires_in: the default lifetime
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.dump());
    expires_in_ = c.expires_in;
    fetches_ = 0;
    auto tokens = Tokens(std::chrono::seconds(c.margin));
    const auto start = clock_->Now();
    EXPECT_EQ(TokenNow(*tokens), "tok-1");
    clock_->Set(start + std::chrono::seconds(c.still_fresh_at));
    EXPECT_EQ(TokenNow(*tokens), "tok-1");
    clock_->Set(start + std::chrono::seconds(c.renewed_at));
    EXPECT_EQ(TokenNow(*tokens), "tok-2");
    EXPECT_EQ(fetches_, 2);
  }
}

TEST_F(OAuth2TokensTest, ARefusedTokenIsReplacedOnceAndOtherSettingsHaveTheirOwn) {
  auto tokens = Tokens(std::chrono::seconds(60));
  EXPECT_EQ(TokenNow(*tokens), "tok-1");
  tokens->Reject(call_, setting_, "tok-1");
  EXPECT_EQ(TokenNow(*tokens), "tok-2");
  tokens->Reject(call_, setting_, "tok-1");  // a late refusal of the old token changes nothing
  EXPECT_EQ(TokenNow(*tokens), "tok-2");

  setting_.scopes = {"other"};
  EXPECT_EQ(TokenNow(*tokens), "tok-3");
  call_.owner.id = "i2";
  EXPECT_EQ(TokenNow(*tokens), "tok-4");
  EXPECT_EQ(fetches_, 4);
}

TEST_F(OAuth2TokensTest, UnusableAnswersAreErrors) {
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {R"({"token_type":"bearer"})", catalog::kCodeOAuth2Answer},
      {R"({"access_token":"x","token_type":"mac"})", catalog::kCodeOAuth2Answer},
      {"not json", catalog::kCodeOAuth2Answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpUpstream endpoint([&c](const UpstreamRequest&) { return UpstreamAnswer{200, {}, c.body}; });
    setting_.token_url = endpoint.Base() + "/token";
    auto r = Tokens(std::chrono::seconds(60))->Token(call_, setting_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code(), c.code) << r.error().Text();
  }
}

}  // namespace
}  // namespace ds::invoke
