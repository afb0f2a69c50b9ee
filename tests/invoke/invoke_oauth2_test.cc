// "OAuth2" authorizations of "http" groups and interfaces through the real data-service, against a token
// endpoint and an API of the test's own on loopback: the form the endpoint receives (client
// authentication in the header or the body, scopes, audience, extra parameters), one token request for
// many first callers, renewal before expiry and after a 401, rotated refresh tokens kept in the stored
// settings across a restart, the endpoint's errors relayed without the secret, and the checks of the
// settings when they are written and validated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "support/http_upstream.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

using ds::http::testing::Reply;
using ds::testing::HttpUpstream;
using ds::testing::UpstreamAnswer;
using ds::testing::UpstreamRequest;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCodeMissing = 160030100;
constexpr int kCodeGrantType = 160030101;
constexpr int kCodeClientAuth = 160030102;
constexpr int kCodeMalformed = 160030103;
constexpr int kCodeEndpoint = 160030105;
constexpr int kCodeUpstreamFailed = 160030041;
constexpr int kCodeEgressRefused = 160030060;
constexpr char kSecret[] = "s3cr3t-Zq9!x";
// The refresh margin the services of this file run with.
constexpr int kMarginSec = 3;

std::string Decoded(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  for (size_t b = 0; b < body.size();) {
    size_t e = body.find('&', b);
    if (e == std::string::npos) e = body.size();
    const std::string pair = body.substr(b, e - b);
    const size_t eq = pair.find('=');
    out[Decoded(pair.substr(0, eq))] = eq == std::string::npos ? "" : Decoded(pair.substr(eq + 1));
    b = e + 1;
  }
  return out;
}

// A token endpoint (/token) and an API that wants its tokens (/api), both of the test's own. The API
// answers 401 to a token it does not know, that has expired or that the test revoked.
class AuthServer {
 public:
  struct Issued {
    SteadyClock::time_point at;
    int expires_in;
  };

  AuthServer()
      : http_([this](const UpstreamRequest& r) {
          return r.Path() == "/token" ? Token(r) : r.Path() == "/api" ? Api(r) : UpstreamAnswer{404, {}, ""};
        }) {}

  std::string Base() const { return http_.Base(); }
  std::string TokenUrl() const { return http_.Base() + "/token"; }

  // How the endpoint answers; by default a new bearer token "tok-<n>" living `expires_in` seconds.
  std::function<UpstreamAnswer(const UpstreamRequest&)> token_answer;
  int expires_in = 3600;
  std::chrono::milliseconds token_delay{0};
  bool api_refuses_all = false;

  std::vector<UpstreamRequest> TokenRequests() const { return Of("/token"); }
  // API calls answered 401.
  int Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  std::vector<UpstreamRequest> ApiRequests() const { return Of("/api"); }
  void Revoke(const std::string& token) {
    std::lock_guard lock(mu_);
    revoked_.insert(token);
  }
  std::optional<Issued> IssuedAs(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = issued_.find(token);
    return it == issued_.end() ? std::nullopt : std::optional<Issued>(it->second);
  }
  // The answer the endpoint gives by default, for handlers that change only part of it.
  UpstreamAnswer NewToken(json extra = json::object()) {
    std::lock_guard lock(mu_);
    const std::string token = "tok-" + std::to_string(issued_.size() + 1);
    issued_[token] = {SteadyClock::now(), expires_in};
    json body = {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
    body.update(extra);
    return {200, {{"Content-Type", "application/json"}}, body.dump()};
  }

 private:
  UpstreamAnswer Token(const UpstreamRequest& r) {
    if (token_delay.count() > 0) std::this_thread::sleep_for(token_delay);
    return token_answer ? token_answer(r) : NewToken();
  }
  UpstreamAnswer Api(const UpstreamRequest& r) {
    const std::string auth = r.Header("Authorization");
    const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    std::lock_guard lock(mu_);
    auto it = issued_.find(token);
    const bool valid = it != issued_.end() && revoked_.count(token) == 0 &&
                       SteadyClock::now() < it->second.at + std::chrono::seconds(it->second.expires_in);
    if (!valid || api_refuses_all) {
      ++refused_;
      return {401, {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}}, "token refused"};
    }
    return {200, {{"Content-Type", "application/json"}}, json{{"seen", token}}.dump()};
  }
  std::vector<UpstreamRequest> Of(const std::string& path) const {
    std::vector<UpstreamRequest> out;
    for (auto& r : http_.Requests())
      if (r.Path() == path) out.push_back(r);
    return out;
  }

  mutable std::mutex mu_;
  std::map<std::string, Issued> issued_;
  std::set<std::string> revoked_;
  int refused_ = 0;
  HttpUpstream http_;  // last: its threads stop before the state above goes
};

json OAuth2(const std::string& token_url, json extra = json::object()) {
  json data = {{"grantType", "client_credentials"},
               {"tokenUrl", token_url},
               {"clientId", "svc-client"},
               {"clientSecret", kSecret}};
  data.update(extra);
  return {{"type", "OAuth2"}, {"data", data}};
}

class Service {
 public:
  explicit Service(ds::testing::ServiceOptions o) : svc_(std::move(o)) {
    auth_ = {{"Authorization", "Bearer " + svc_.Token("default", "u-oauth2")},
             {"Content-Type", "application/json"}};
  }
  bool ok() const { return svc_.ok(); }
  std::string error() const { return svc_.error() + svc_.Output(); }
  std::string Output() const { return svc_.Output(); }

  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return ds::http::testing::Send(svc_.port(), method, target, auth_, body.is_null() ? "" : body.dump());
  }
  Reply CreateGroup(const json& setting) {
    return Call("POST", "/ds/group",
                {{"name", "oauth-" + ds::testing::UniqueSuffix(10)}, {"type", "http"}, {"setting", setting}});
  }
  std::string Group(const json& setting) {
    Reply r = CreateGroup(setting);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("InsertedID", "");
  }
  Reply CreateInterface(const std::string& group, const json& setting, const std::string& key) {
    return Call("POST", "/ds/interface",
                {{"name", key}, {"key", key}, {"dataGroup", {{"id", group}}}, {"setting", setting}});
  }
  // An interface calling the API with its own authorization (or the group's with "Parent").
  std::string Interface(const std::string& group, const json& authorization) {
    const std::string key = "oa" + ds::testing::UniqueSuffix(10);
    Reply r =
        CreateInterface(group, {{"url", "/api"}, {"method", "GET"}, {"authorization", authorization}}, key);
    EXPECT_EQ(r.status, 200) << r.body;
    return key;
  }
  Reply Invoke(const std::string& key) { return Call("POST", "/ds/p/" + key, json::object()); }

 private:
  ds::testing::ServiceProcess svc_;
  ds::http::testing::HeaderList auth_;
};

int CodeOf(const Reply& r) {
  return r.Json().value("code", 0);
}
std::string Seen(const Reply& r) {
  return r.Json().value("seen", "");
}

ds::testing::ServiceOptions Options(const std::string& name, std::string database = {}) {
  ds::testing::ServiceOptions o;
  o.name = name;
  o.redis_prefix = name + ":revoked:";
  o.database = std::move(database);
  // Twenty callers at once must all get through the project's slots.
  o.app = "  Invoke: {OAuth2RefreshMarginSec: " + std::to_string(kMarginSec) +
          ", MaxConcurrentPerProject: 32, MaxQueuedPerProject: 64}\n";
  return o;
}

class OAuth2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Service(Options("oauth2"));
    ASSERT_TRUE(svc_->ok()) << svc_->error();
  }
  static void TearDownTestSuite() {
    // Whatever the endpoint echoed or the service failed on, the secret never reached its output.
    if (svc_) EXPECT_EQ(svc_->Output().find(kSecret), std::string::npos);
    delete svc_;
    svc_ = nullptr;
  }

  static inline Service* svc_ = nullptr;
  AuthServer auth_;
};

// Client credentials with either client authentication: what the endpoint receives, and the token on
// the API call.
TEST_F(OAuth2Test, ClientCredentialsSendTheConfiguredForm) {
  for (const std::string client_auth : {"basic", "body"}) {
    SCOPED_TRACE(client_auth);
    AuthServer auth;
    const std::string group = svc_->Group({{"baseUrl", auth.Base()}});
    const std::string key = svc_->Interface(
        group, OAuth2(auth.TokenUrl(), {{"clientAuth", client_auth},
                                        {"scopes", {"read:items", "write"}},
                                        {"audience", "https://api.example.com/"},
                                        {"extraParams", {{{"key", "resource"}, {"value", "urn:items"}}}}}));
    Reply r = svc_->Invoke(key);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Seen(r), "tok-1");

    const auto requests = auth.TokenRequests();
    ASSERT_EQ(requests.size(), 1u);
    const UpstreamRequest& t = requests.front();
    EXPECT_EQ(t.method, "POST");
    EXPECT_EQ(t.Header("Content-Type"), "application/x-www-form-urlencoded");
    auto form = Form(t.body);
    EXPECT_EQ(form["grant_type"], "client_credentials");
    EXPECT_EQ(form["scope"], "read:items write");
    EXPECT_EQ(form["audience"], "https://api.example.com/");
    EXPECT_EQ(form["resource"], "urn:items");
    if (client_auth == "basic") {
      // base64("svc-client:" + form-encoded secret)
      EXPECT_EQ(t.Header("Authorization"), "Basic c3ZjLWNsaWVudDpzM2NyM3QtWnE5JTIxeA==");
      EXPECT_EQ(form.count("client_id"), 0u);
      EXPECT_EQ(form.count("client_secret"), 0u);
    } else {
      EXPECT_EQ(t.Header("Authorization"), "");
      EXPECT_EQ(form["client_id"], "svc-client");
      EXPECT_EQ(form["client_secret"], kSecret);
    }
  }
}

// The group's and the interface's answers show the client secret and the refresh token masked.
TEST_F(OAuth2Test, SecretsAreMaskedInAnswers) {
  const std::string group = svc_->Group(
      {{"baseUrl", auth_.Base()},
       {"authorization",
        OAuth2(auth_.TokenUrl(), {{"grantType", "refresh_token"}, {"refreshToken", "rt-secret-1"}})}});
  const std::string key = svc_->Interface(group, {{"type", "Parent"}});
  for (const std::string target :
       {"/ds/group/" + group,
        "/ds/interface?query=" + std::string("%7B%22filter%22%3A%7B%22key%22%3A%22") + key + "%22%7D%7D"}) {
    Reply r = svc_->Call("GET", target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("rt-secret-1"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("svc-client"), std::string::npos) << r.body;
  }
}

// Twenty first callers at once: one token request, every call with its token.
TEST_F(OAuth2Test, ConcurrentFirstCallsShareOneTokenRequest) {
  auth_.token_delay = std::chrono::milliseconds(500);  // the callers arrive while it is under way
  const std::string group =
      svc_->Group({{"baseUrl", auth_.Base()}, {"authorization", OAuth2(auth_.TokenUrl())}});
  const std::string key = svc_->Interface(group, {{"type", "Parent"}});
  std::vector<Reply> replies(20);
  std::vector<std::thread> callers;
  for (auto& reply : replies) callers.emplace_back([&reply, &key] { reply = svc_->Invoke(key); });
  for (auto& t : callers) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Seen(r), "tok-1") << r.body;
  }
  EXPECT_EQ(auth_.TokenRequests().size(), 1u);
}

// A token is renewed once it is within the margin of its expiry, while it is still valid: the API never
// sees an expired token.
TEST_F(OAuth2Test, TokensAreRenewedBeforeTheyExpire) {
  auth_.expires_in = 2 * kMarginSec;  // fresh for kMarginSec seconds, then renewed
  const std::string group = svc_->Group({{"baseUrl", auth_.Base()}});
  const std::string key = svc_->Interface(group, OAuth2(auth_.TokenUrl()));
  Reply first = svc_->Invoke(key);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(Seen(first), "tok-1");
  EXPECT_EQ(Seen(svc_->Invoke(key)), "tok-1");  // cached
  EXPECT_EQ(auth_.TokenRequests().size(), 1u);

  // Wait for the renewal, calling as a client would.
  Reply r;
  const auto give_up = SteadyClock::now() + std::chrono::seconds(30);
  while (SteadyClock::now() < give_up) {
    r = svc_->Invoke(key);
    ASSERT_EQ(r.status, 200) << r.body;
    if (Seen(r) != "tok-1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(Seen(r), "tok-2");
  ASSERT_EQ(auth_.TokenRequests().size(), 2u);
  EXPECT_EQ(auth_.Refused(), 0);
  // The renewal was asked for while tok-1 was still valid.
  const auto tok1 = auth_.IssuedAs("tok-1");
  const auto tok2 = auth_.IssuedAs("tok-2");
  ASSERT_TRUE(tok1 && tok2);
  EXPECT_LT(tok2->at, tok1->at + std::chrono::seconds(tok1->expires_in));
}

// An upstream 401 drops the token: one new token, one retry; an upstream that keeps refusing is not
// asked a third time.
TEST_F(OAuth2Test, AnUpstream401RenewsTheTokenOnce) {
  const std::string group = svc_->Group({{"baseUrl", auth_.Base()}});
  const std::string key = svc_->Interface(group, OAuth2(auth_.TokenUrl()));
  ASSERT_EQ(Seen(svc_->Invoke(key)), "tok-1");
  auth_.Revoke("tok-1");
  Reply r = svc_->Invoke(key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Seen(r), "tok-2");
  EXPECT_EQ(auth_.TokenRequests().size(), 2u);
  EXPECT_EQ(auth_.ApiRequests().size(), 3u);  // the first call, the refused one and its retry

  auth_.api_refuses_all = true;
  r = svc_->Invoke(key);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(CodeOf(r), kCodeUpstreamFailed) << r.body;
  EXPECT_EQ(auth_.TokenRequests().size(), 3u);
  EXPECT_EQ(auth_.ApiRequests().size(), 5u);
}

// What the endpoint says when it refuses reaches the caller, without the secret even when the endpoint
// echoes it; the endpoint is an outbound request like any other (the egress policy applies).
TEST_F(OAuth2Test, EndpointErrorsAreRelayedWithoutTheSecret) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> shown;  // in the answer
  } cases[] = {
      {"standard error",
       401,
       json{{"error", "invalid_client"},
            {"error_description", std::string("secret ") + kSecret + " is wrong"}}
           .dump(),
       {"invalid_client", "is wrong"}},
      {"form-encoded echo",
       400,
       json{{"error", "invalid_request"}, {"error_description", "got client_secret=s3cr3t-Zq9%21x"}}.dump(),
       {"invalid_request"}},
      {"not json", 503, std::string("upstream down, secret=") + kSecret, {"upstream down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthServer auth;
    auth.token_answer = [&c](const UpstreamRequest&) { return UpstreamAnswer{c.status, {}, c.body}; };
    const std::string group = svc_->Group({{"baseUrl", auth.Base()}});
    const std::string key = svc_->Interface(group, OAuth2(auth.TokenUrl(), {{"clientAuth", "body"}}));
    Reply r = svc_->Invoke(key);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(CodeOf(r), kCodeEndpoint) << r.body;
    for (const auto& s : c.shown) EXPECT_NE(r.body.find(s), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("s3cr3t-Zq9%21x"), std::string::npos) << r.body;
    EXPECT_TRUE(auth.ApiRequests().empty());
  }

  // Link-local stays closed although loopback is open to this service.
  const std::string group = svc_->Group({{"baseUrl", auth_.Base()}});
  const std::string key = svc_->Interface(group, OAuth2("http://169.254.169.254/token"));
  Reply r = svc_->Invoke(key);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(CodeOf(r), kCodeEgressRefused) << r.body;
}

// Settings missing a member, or naming an unknown grant or client authentication, are refused when
// written, naming the member; a valid change of such a group is accepted.
TEST_F(OAuth2Test, SettingsAreCheckedWhenWritten) {
  const std::string url = auth_.TokenUrl();
  struct Case {
    json data;
    int code;
    std::string member;
  } cases[] = {
      {{{"clientId", "c"}, {"clientSecret", "s"}}, kCodeMissing, "tokenUrl"},
      {{{"tokenUrl", url}, {"clientSecret", "s"}}, kCodeMissing, "clientId"},
      {{{"tokenUrl", url}, {"clientId", "c"}}, kCodeMissing, "clientSecret"},
      {{{"tokenUrl", url}, {"clientId", "c"}, {"clientSecret", ""}}, kCodeMissing, "clientSecret"},
      {{{"tokenUrl", url}, {"clientId", "c"}, {"clientSecret", "s"}, {"grantType", "refresh_token"}},
       kCodeMissing,
       "refreshToken"},
      {{{"tokenUrl", url}, {"clientId", "c"}, {"clientSecret", "s"}, {"grantType", "password"}},
       kCodeGrantType,
       "grantType"},
      {{{"tokenUrl", url}, {"clientId", "c"}, {"clientSecret", "s"}, {"clientAuth", "private_key_jwt"}},
       kCodeClientAuth,
       "clientAuth"},
      {{{"tokenUrl", "ftp://x/token"}, {"clientId", "c"}, {"clientSecret", "s"}}, kCodeMalformed, "tokenUrl"},
      {{{"tokenUrl", url}, {"clientId", "c"}, {"clientSecret", "s"}, {"scopes", 7}},
       kCodeMalformed,
       "scopes"},
      {{{"tokenUrl", url},
        {"clientId", "c"},
        {"clientSecret", "s"},
        {"extraParams", {{{"key", "client_secret"}, {"value", "x"}}}}},
       kCodeMalformed,
       "extraParams"},
  };
  const std::string group = svc_->Group({{"baseUrl", auth_.Base()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    const json auth = {{"type", "OAuth2"}, {"data", c.data}};
    const std::string member = "setting.authorization.data." + c.member;
    for (Reply r : {svc_->CreateGroup({{"baseUrl", auth_.Base()}, {"authorization", auth}}),
                    svc_->CreateInterface(group, {{"url", "/api"}, {"authorization", auth}},
                                          "bad" + ds::testing::UniqueSuffix(8)),
                    svc_->Call("PATCH", "/ds/group/" + group,
                               {{"setting", {{"baseUrl", auth_.Base()}, {"authorization", auth}}}})}) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(CodeOf(r), c.code) << r.body;
      EXPECT_TRUE(r.Json().contains(member)) << r.body;
    }
  }
  Reply ok = svc_->Call("PATCH", "/ds/group/" + group,
                        {{"setting", {{"baseUrl", auth_.Base()}, {"authorization", OAuth2(url)}}}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(auth_.TokenRequests().empty());  // writing asks nothing
}

// Validating an "http" group asks its token endpoint once and reports the outcome; a stored group's
// masked secret stands for the stored one.
TEST_F(OAuth2Test, ValidationAsksTheTokenEndpointOnce) {
  const json setting = {{"baseUrl", auth_.Base()}, {"authorization", OAuth2(auth_.TokenUrl())}};
  Reply r = svc_->Call("POST", "/ds/group/validate", {{"type", "http"}, {"setting", setting}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().value("valid", false), true) << r.body;
  EXPECT_EQ(auth_.TokenRequests().size(), 1u);

  const std::string group = svc_->Group(setting);
  json masked = setting;
  masked["authorization"]["data"]["clientSecret"] = "******";
  r = svc_->Call("POST", "/ds/group/validate", {{"type", "http"}, {"id", group}, {"setting", masked}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(auth_.TokenRequests().size(), 2u);
  EXPECT_EQ(Form(auth_.TokenRequests().back().body).count("client_secret"), 0u);
  EXPECT_EQ(auth_.TokenRequests().back().Header("Authorization").rfind("Basic ", 0), 0u);

  // Without the group, a masked secret is no secret.
  r = svc_->Call("POST", "/ds/group/validate", {{"type", "http"}, {"setting", masked}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(auth_.TokenRequests().size(), 2u);

  auth_.token_answer = [](const UpstreamRequest&) {
    return UpstreamAnswer{
        401, {}, json{{"error", "invalid_client"}, {"error_description", "unknown client"}}.dump()};
  };
  r = svc_->Call("POST", "/ds/group/validate", {{"type", "http"}, {"setting", setting}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(CodeOf(r), kCodeEndpoint) << r.body;
  EXPECT_NE(r.body.find("unknown client"), std::string::npos) << r.body;
  EXPECT_EQ(auth_.TokenRequests().size(), 3u);
}

// A refresh token the endpoint rotates is used from then on and stored with the group, sealed like the
// other secrets: a restarted service on the same metadata database refreshes with the newest one.
TEST(OAuth2RotationTest, RotatedRefreshTokensAreStored) {
  AuthServer auth;
  std::mutex mu;
  std::map<std::string, std::string> next{{"rt-1", "rt-2"}, {"rt-2", "rt-3"}, {"rt-3", "rt-4"}};
  auth.token_answer = [&](const UpstreamRequest& r) {
    auto form = Form(r.body);
    std::lock_guard lock(mu);
    auto it = next.find(form["refresh_token"]);
    if (form["grant_type"] != "refresh_token" || it == next.end()) {
      return UpstreamAnswer{400, {}, json{{"error", "invalid_grant"}}.dump()};
    }
    const std::string rotated = it->second;
    next.erase(it);  // each refresh token works once
    return auth.NewToken({{"refresh_token", rotated}});
  };
  const std::filesystem::path meta =
      std::filesystem::temp_directory_path() / ("ds-oauth2-rotation-" + ds::testing::UniqueSuffix(8) + ".db");
  const std::string db = "{DBType: sqlite3, Sqlite3: {Path: " + meta.string() + "}}";
  auto options = [&db] {
    ds::testing::ServiceOptions o = Options("oauth2-rotation", db);
    o.env = {"DS_SECRETS_KEY=YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=", "App.Secrets.KeyId=k1"};
    return o;
  };
  std::string key;
  {
    Service svc(options());
    ASSERT_TRUE(svc.ok()) << svc.error();
    const std::string group =
        svc.Group({{"baseUrl", auth.Base()},
                   {"authorization",
                    OAuth2(auth.TokenUrl(), {{"grantType", "refresh_token"}, {"refreshToken", "rt-1"}})}});
    key = svc.Interface(group, {{"type", "Parent"}});
    ASSERT_EQ(Seen(svc.Invoke(key)), "tok-1");  // rt-1 -> rt-2
    auth.Revoke("tok-1");
    Reply r = svc.Invoke(key);  // 401, refreshed with rt-2 -> rt-3
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Seen(r), "tok-2");
    // The stored token is never shown.
    Reply shown = svc.Call("GET", "/ds/group/" + group);
    EXPECT_EQ(shown.body.find("rt-3"), std::string::npos) << shown.body;
  }
  // Nothing of the refresh tokens is kept in the clear.
  for (const auto& file : {meta, std::filesystem::path(meta.string() + "-wal")}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("rt-"), std::string::npos) << file;
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << file;
  }
  Service restarted(options());
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  Reply r = restarted.Invoke(key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Seen(r), "tok-3");
  const auto requests = auth.TokenRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Form(requests.back().body)["refresh_token"], "rt-3");
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(meta.string() + suffix, ec);
}

}  // namespace
