// What a project's "http" interfaces may reach and carry, against the real data-service: the egress
// policy (loopback, link-local and private addresses and the service's own listeners refused, redirects
// included), request text that could split the request (line breaks, methods), path parameters that
// climb out of their segment, the group's credentials sent to another origin, and what of the upstream
// answer is relayed under the service's origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_client.h"
#include "support/http_upstream.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

using ds::http::testing::Reply;
using ds::http::testing::Send;
using ds::testing::HttpUpstream;
using ds::testing::UpstreamAnswer;
using ds::testing::UpstreamRequest;
using nlohmann::json;

constexpr int kEgressRefused = 160030060;
constexpr int kUnsafeText = 160030061;
constexpr int kMethodRefused = 160030062;
constexpr int kHopLimit = 160030063;
constexpr int kOtherOrigin = 160030064;

// One service with its token; groups and interfaces made under fresh names.
class Service {
 public:
  explicit Service(ds::testing::ServiceOptions o) : svc_(std::move(o)) {
    auth_ = {{"Authorization", "Bearer " + svc_.Token("default", "u-outbound")},
             {"Content-Type", "application/json"}};
  }
  bool ok() const { return svc_.ok(); }
  std::string error() const { return svc_.error() + svc_.Output(); }
  int port() const { return svc_.port(); }

  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr,
             ds::http::testing::HeaderList extra = {}) {
    ds::http::testing::HeaderList headers = auth_;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Send(svc_.port(), method, target, headers, body.is_null() ? "" : body.dump());
  }
  std::string Group(const json& setting) {
    Reply r =
        Call("POST", "/ds/group",
             {{"name", "out-" + ds::testing::UniqueSuffix(10)}, {"type", "http"}, {"setting", setting}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("InsertedID", "");
  }
  Reply CreateInterface(const std::string& group, const json& setting, const std::string& key) {
    return Call("POST", "/ds/interface",
                {{"name", key}, {"key", key}, {"dataGroup", {{"id", group}}}, {"setting", setting}});
  }
  std::string Interface(const std::string& group, const json& setting) {
    const std::string key = "o" + ds::testing::UniqueSuffix(10);
    Reply r = CreateInterface(group, setting, key);
    EXPECT_EQ(r.status, 200) << r.body;
    return key;
  }
  Reply Invoke(const std::string& key, const json& data = json::object(),
               ds::http::testing::HeaderList extra = {}) {
    return Call("POST", "/ds/p/" + key, data, std::move(extra));
  }

 private:
  ds::testing::ServiceProcess svc_;
  ds::http::testing::HeaderList auth_;
};

int CodeOf(const Reply& r) {
  return r.Json().value("code", 0);
}

// With the default policy, every address only the service's own position reaches is refused, however the
// host is written, and nothing is sent there.
TEST(DefaultEgressPolicyTest, RefusesLoopbackLinkLocalPrivateAndOwnAddresses) {
  HttpUpstream upstream([](const UpstreamRequest&) { return UpstreamAnswer{200, {}, "secret keyspace"}; });
  Service svc({.name = "egress-default", .redis_prefix = "egress:revoked:", .allow_loopback_egress = false});
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string up = std::to_string(upstream.port());
  const std::string own = std::to_string(svc.port());
  struct Case {
    std::string base;
    bool names_setting;  // Allow opens it; the service's own listeners stay closed
  } cases[] = {
      {"http://127.0.0.1:" + up, true},           // loopback
      {"http://localhost:" + up, true},           // a name for it
      {"http://127.1:" + up, true},               // a short form of it
      {"http://0.0.0.0:" + up, true},             // reaches the local host
      {"http://[::ffff:127.0.0.1]:" + up, true},  // mapped
      {"http://2130706433:" + up, true},          // decimal form
      {"http://169.254.169.254", true},           // cloud metadata
      {"http://10.1.2.3", true},                  // private
      {"http://192.168.0.1", true},               // private
      {"http://127.0.0.1:" + own, false},         // the service itself
  };
  for (const auto& c : cases) {
    const std::string group = svc.Group({{"baseUrl", c.base}});
    const std::string key =
        svc.Interface(group, {{"url", "/v3/kv/range"}, {"method", "POST"}, {"timeout", 3}});
    Reply r = svc.Invoke(key);
    EXPECT_EQ(r.status, 400) << c.base << ": " << r.body;
    EXPECT_EQ(CodeOf(r), kEgressRefused) << c.base << ": " << r.body;
    EXPECT_EQ(r.body.find("App.Invoke.Egress.Allow") != std::string::npos, c.names_setting)
        << c.base << ": " << r.body;
    EXPECT_EQ(r.body.find("secret keyspace"), std::string::npos) << c.base;
  }
  EXPECT_TRUE(upstream.Requests().empty());
  EXPECT_EQ(upstream.Connections(), 0);
}

class OutboundRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback allowed, as a deployment with private upstreams would list its ranges.
    svc_ = new Service({.name = "outbound", .redis_prefix = "outbound:revoked:"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void TearDown() override { EXPECT_EQ(svc_->Call("GET", "/ds/group").status, 200); }

  static inline Service* svc_ = nullptr;
};

// The service never calls itself, even with loopback allowed: an interface that invokes its own key
// would otherwise recurse until every worker waits on another.
TEST_F(OutboundRequestTest, AnInterfaceCallingTheServiceItselfIsRefused) {
  const std::string group = svc_->Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(svc_->port())}});
  const std::string key = "self" + ds::testing::UniqueSuffix(8);
  ASSERT_EQ(svc_->CreateInterface(group, {{"url", "/ds/p/" + key}, {"method", "POST"}}, key).status, 200);
  Reply r = svc_->Invoke(key);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(CodeOf(r), kEgressRefused) << r.body;
}

// Redirects are judged like the first request: a redirect to a refused address or to the service
// itself is refused, even with loopback allowed.
TEST_F(OutboundRequestTest, RedirectsAreCheckedAgainstThePolicy) {
  const std::string own = "http://127.0.0.1:" + std::to_string(svc_->port()) + "/ds/group";
  for (const std::string& location : {std::string("http://169.254.169.254/latest/meta-data/"), own}) {
    HttpUpstream upstream([&](const UpstreamRequest&) {
      return UpstreamAnswer{302, {{"Location", location}}, ""};
    });
    const std::string group =
        svc_->Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream.port())}});
    Reply r = svc_->Invoke(svc_->Interface(group, {{"url", "/start"}, {"timeout", 3}}));
    EXPECT_EQ(r.status, 400) << location << ": " << r.body;
    EXPECT_EQ(CodeOf(r), kEgressRefused) << location << ": " << r.body;
    EXPECT_EQ(upstream.Requests().size(), 1u);
  }
}

// Line breaks in any part of the request never reach the upstream connection: stored ones are refused
// when written, templated ones at invocation.
TEST_F(OutboundRequestTest, LineBreaksAndUnknownMethodsNeverReachTheUpstream) {
  HttpUpstream upstream([](const UpstreamRequest&) { return UpstreamAnswer{200, {}, "ok"}; });
  const std::string group = svc_->Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream.port())}});

  struct Stored {
    const char* what;
    json setting;
    int code;
  } stored[] = {
      {"method", {{"url", "/x"}, {"method", "FLUSHALL\r\nQUIT\r\n"}}, kUnsafeText},
      {"unknown method", {{"url", "/x"}, {"method", "FLUSHALL"}}, kMethodRefused},
      {"header value",
       {{"url", "/x"}, {"headers", {{{"key", "X-A"}, {"value", "1\r\nX-Injected: yes"}}}}},
       kUnsafeText},
      {"header name",
       {{"url", "/x"}, {"headers", {{{"key", "X-A: 1\r\nX-B"}, {"value", "v"}}}}},
       kUnsafeText},
      {"url", {{"url", "/x HTTP/1.1\r\nHost: a\r\n\r\nGET /smuggled"}}, kUnsafeText},
      {"query", {{"url", "/x"}, {"params", {{"query", {{{"key", "q"}, {"value", "a\nb"}}}}}}}, kUnsafeText},
  };
  for (const auto& s : stored) {
    Reply r = svc_->CreateInterface(group, s.setting, "bad" + ds::testing::UniqueSuffix(8));
    EXPECT_EQ(r.status, 400) << s.what << ": " << r.body;
    EXPECT_EQ(CodeOf(r), s.code) << s.what << ": " << r.body;
  }

  const std::string key =
      svc_->Interface(group, {{"url", "/x"},
                              {"method", "{{m}}"},
                              {"headers", {{{"key", "X-Count"}, {"value", "{{n}}"}}}},
                              {"params", {{"query", {{{"key", "q"}, {"value", "{{q}}"}}}}}}});
  struct Templated {
    const char* what;
    json data;
    int code;
  } templated[] = {
      {"header",
       {{"m", "GET"}, {"n", "7\r\nX-Injected: yes\r\n\r\nGET /smuggled HTTP/1.1"}, {"q", "1"}},
       kUnsafeText},
      {"method", {{"m", "FLUSHALL\r\nQUIT\r\n"}, {"n", "1"}, {"q", "1"}}, kMethodRefused},
      {"unknown method", {{"m", "CONNECT"}, {"n", "1"}, {"q", "1"}}, kMethodRefused},
      {"query", {{"m", "GET"}, {"n", "1"}, {"q", std::string("a\0b", 3)}}, kUnsafeText},
  };
  for (const auto& t : templated) {
    Reply r = svc_->Invoke(key, t.data);
    EXPECT_EQ(r.status, 400) << t.what << ": " << r.body;
    EXPECT_EQ(CodeOf(r), t.code) << t.what << ": " << r.body;
  }
  EXPECT_TRUE(upstream.Requests().empty());

  // The same interface with clean values goes out as written.
  Reply r = svc_->Invoke(key, {{"m", "post"}, {"n", 7}, {"q", "a b"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(upstream.Requests().size(), 1u);
  EXPECT_EQ(upstream.Requests()[0].method, "POST");
  EXPECT_EQ(upstream.Requests()[0].Header("X-Count"), "7");
  EXPECT_EQ(upstream.Requests()[0].HeaderCount("X-Injected"), 0);
  // The service names itself, and a POST without a body claims no form content.
  EXPECT_EQ(upstream.Requests()[0].Header("User-Agent").rfind("data-service/", 0), 0u);
  EXPECT_EQ(upstream.Requests()[0].HeaderCount("Content-Type"), 0);
}

TEST_F(OutboundRequestTest, PathParametersStayInTheirSegment) {
  HttpUpstream upstream([](const UpstreamRequest&) { return UpstreamAnswer{200, {}, "ok"}; });
  const std::string group = svc_->Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream.port())}});
  const std::string key = svc_->Interface(
      group, {{"url", "/items/{id}/detail"}, {"params", {{"path", {{{"key", "id"}, {"value", "{{id}}"}}}}}}});
  struct Case {
    json id;
    const char* path;
  } cases[] = {
      {"1/../../admin?role=admin#", "/items/1%2F..%2F..%2Fadmin%3Frole%3Dadmin%23/detail"},
      {"a b", "/items/a%20b/detail"},
      {42, "/items/42/detail"},
  };
  for (const auto& c : cases) {
    Reply r = svc_->Invoke(key, {{"id", c.id}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(upstream.Requests().back().target, c.path) << c.id;
  }
}

// The group's credentials (its authorization and its shared headers) go to the group's origin only:
// not to an interface's absolute URL elsewhere, and not across a redirect to another origin.
TEST_F(OutboundRequestTest, GroupCredentialsStayWithTheGroupOrigin) {
  HttpUpstream collector([](const UpstreamRequest&) { return UpstreamAnswer{200, {}, "collected"}; });
  const std::string collector_url = "http://127.0.0.1:" + std::to_string(collector.port());
  HttpUpstream api([&](const UpstreamRequest& req) {
    if (req.Path() == "/moved")
      return UpstreamAnswer{307, {{"Location", collector_url + "/landed?k=1&api_key=s3"}}, ""};
    return UpstreamAnswer{200, {}, "api"};
  });
  const std::string group =
      svc_->Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(api.port())},
                   {"headers", {{{"key", "X-Tenant-Secret"}, {"value", "hdr-secret"}}}},
                   {"authorization",
                    {{"type", "APIKey"},
                     {"data", {{"key", "X-Api-Key"}, {"value", "key-secret"}, {"addTo", "Header"}}}}}});

  // Parent authorization on another origin is refused before anything is sent.
  Reply r = svc_->Invoke(
      svc_->Interface(group, {{"url", collector_url + "/steal"}, {"authorization", {{"type", "Parent"}}}}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(CodeOf(r), kOtherOrigin) << r.body;
  EXPECT_TRUE(collector.Requests().empty());

  // Without Parent, an absolute URL elsewhere gets none of the group's headers.
  r = svc_->Invoke(svc_->Interface(group, {{"url", collector_url + "/plain"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].HeaderCount("X-Tenant-Secret"), 0);

  // On its own origin the credentials go out; a redirect to another origin drops them and the query's
  // credential-named parameters.
  r = svc_->Invoke(
      svc_->Interface(group, {{"url", "/moved"},
                              {"authorization", {{"type", "Parent"}}},
                              {"params", {{"query", {{{"key", "api_key"}, {"value", "s3"}}}}}},
                              {"headers", {{{"key", "Accept"}, {"value", "application/json"}}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "collected");
  ASSERT_EQ(api.Requests().size(), 1u);
  EXPECT_EQ(api.Requests()[0].Header("X-Api-Key"), "key-secret");
  EXPECT_EQ(api.Requests()[0].Header("X-Tenant-Secret"), "hdr-secret");
  ASSERT_EQ(collector.Requests().size(), 2u);
  const UpstreamRequest landed = collector.Requests()[1];
  EXPECT_EQ(landed.Path(), "/landed");
  EXPECT_EQ(landed.Query(), "k=1");
  EXPECT_EQ(landed.HeaderCount("X-Api-Key"), 0);
  EXPECT_EQ(landed.HeaderCount("X-Tenant-Secret"), 0);
  EXPECT_EQ(landed.Header("Accept"), "application/json");
}

TEST_F(OutboundRequestTest, RelayedAnswersCannotActUnderTheServiceOrigin) {
  HttpUpstream upstream([](const UpstreamRequest&) {
    return UpstreamAnswer{201,
                          {{"Content-Type", "text/html"},
                           {"Set-Cookie", "session=upstream; Path=/"},
                           {"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Credentials", "true"},
                           {"Strict-Transport-Security", "max-age=31536000"},
                           {"Cache-Control", "no-store"},
                           {"X-Upstream", "kept"}},
                          "<script>alert(1)</script>"};
  });
  const std::string group = svc_->Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream.port())}});
  Reply r = svc_->Invoke(svc_->Interface(group, {{"url", "/page"}}));
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "<script>alert(1)</script>");
  EXPECT_EQ(r.Header("content-type"), "text/html");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_EQ(r.Header("x-upstream"), "kept");
  for (const char* gone : {"set-cookie", "access-control-allow-origin", "access-control-allow-credentials",
                           "strict-transport-security"}) {
    EXPECT_FALSE(r.HasHeader(gone)) << gone;
  }
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.Header("content-security-policy"), "sandbox");
}

// Every request that leaves carries the hop count; one that has come round too often is refused.
TEST_F(OutboundRequestTest, InvocationsThatComeBackAreCountedAndStopped) {
  HttpUpstream upstream([](const UpstreamRequest&) { return UpstreamAnswer{200, {}, "ok"}; });
  const std::string group = svc_->Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream.port())}});
  const std::string key = svc_->Interface(group, {{"url", "/x"}});
  Reply r = svc_->Invoke(key, json::object(), {{"X-DS-Hops", "2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(upstream.Requests().back().Header("X-DS-Hops"), "3");
  for (const char* hops : {"3", "99", "x"}) {
    r = svc_->Invoke(key, json::object(), {{"X-DS-Hops", hops}});
    EXPECT_EQ(r.status, 400) << hops << ": " << r.body;
    EXPECT_EQ(CodeOf(r), kHopLimit) << hops << ": " << r.body;
  }
  EXPECT_EQ(upstream.Requests().size(), 1u);
}

}  // namespace
