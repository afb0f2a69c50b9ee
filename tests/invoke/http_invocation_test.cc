// Invocation of "http" interfaces against an upstream of our own on loopback: authorization schemes,
// the token cache, request building, body kinds, upstream errors, output scripts, and the safety
// bounds of the client (scheme, redirects, answer size, timeout, connection reuse).
#include "invoke/http_invocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "catalog/token_cache.h"
#include "support/http_upstream.h"
#include "support/sockets.h"

namespace ds::invoke {
namespace {

using ds::testing::HttpUpstream;
using ds::testing::UpstreamAnswer;
using ds::testing::UpstreamRequest;
using nlohmann::json;

// Call sends this project and the cache checks read under it, so both sides must use the same
// value for a lookup to hit.
constexpr char kProject[] = "proj-http-invocation";

// Fixture that drives HttpInvocation directly, with no service process in between. The script
// runner is shared by the suite, while clock, token cache, client, upstream and invocation are
// rebuilt for each test, so cached tokens, recorded requests and open connections do not carry
// over. A test builds a schema with Iface, sends it with Call, then looks at the result and at
// what upstream_ recorded.
class HttpInvocationTest : public ::testing::Test {
 protected:
  // Runs once before the first test. A failed ASSERT leaves scripts_ null, so the error text of
  // Create is streamed here, where the cause is still known.
  static void SetUpTestSuite() {
    script::ScriptRunnerOptions o;
    o.packages_dir = DS_SOURCE_DIR "/packages";
    o.background_sweep = false;
    auto r = script::ScriptRunner::Create(o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    scripts_ = std::shared_ptr<script::ScriptRunner>(std::move(r).value());
  }
  // Releases the runner while the test program is still running normally, instead of leaving it to
  // the destruction of static objects at exit.
  static void TearDownTestSuite() { scripts_.reset(); }

  // The order matters: the token cache takes the clock, and the invocation takes the cache and the
  // client. The upstream must exist before a test calls Iface, which reads its base URL.
  void SetUp() override {
    // Token expiry is measured on this clock. A test moves it with Advance, so a 60 second
    // lifetime is passed without waiting.
    clock_ = std::make_shared<FixedClock>(std::chrono::system_clock::now());
    tokens_ = std::make_shared<catalog::TokenCache>(clock_);
    HttpClientOptions co;
    // 1 << 20 is 1048576 bytes, the number SafetyBounds expects to read in the error message.
    // Change both together.
    co.max_body_bytes = 1 << 20;
    // The limit is quoted in the error that SafetyBounds expects for "/loop", so the two must
    // agree.
    co.max_redirects = 3;
    client_ = std::make_shared<HttpClient>(co);
    // The handler captures this fixture, so it reads and changes the members of the running test,
    // fetches_ among them.
    upstream_ = std::make_unique<HttpUpstream>([this](const UpstreamRequest& r) { return Answer(r); });
    invocation_ =
        std::make_unique<HttpInvocation>(HttpInvocationDeps{scripts_, nullptr, nullptr, tokens_, client_});
  }

  // Picks the answer by path alone; the query is left out of the comparison, so an API key sent as
  // a query parameter does not change the route. A path that is not listed gets the JSON answer at
  // the end, which is why tests can use "/echo", "/items/5/5" or "/full" without registering them.
  UpstreamAnswer Answer(const UpstreamRequest& r) {
    const std::string path = r.Path();
    // The counter is raised before it is used, so the first token after a reset is "tok-1", the
    // second "tok-2". The token sits inside JSON and needs an extraction script such as kExtract.
    if (path == "/token")
      return {200,
              {{"Content-Type", "application/json"}},
              json{{"access_token", "tok-" + std::to_string(++fetches_)}}.dump()};
    // Here the whole body is the token, for settings that carry no extraction script.
    if (path == "/token-text") return {200, {}, "dyn-" + std::to_string(++fetches_)};
    // The blanks and the newline around the text are there on purpose: the error test expects them
    // trimmed to "not here".
    if (path == "/missing") return {404, {}, "  not here \n"};
    // 2 << 20 is 2097152 bytes, twice the client's bound.
    if (path == "/big") return {200, {}, std::string(2 << 20, 'x')};
    // Nothing has to listen on this address, because the test expects a refusal on account of the
    // scheme.
    if (path == "/to-ftp") return {302, {{"Location", "ftp://127.0.0.1:21/x"}}, ""};
    // The Location has no host, so the client has to resolve it against the address it just
    // called.
    if (path == "/to-echo") return {302, {{"Location", "/echo/after-redirect"}}, ""};
    // Points back at itself, so the chain ends only when the client stops following it.
    if (path == "/loop") return {302, {{"Location", "/loop"}}, ""};
    // Status 201 and the extra header differ from a plain 200 answer, so a test can tell that they
    // were relayed and not filled in by default.
    return {201, {{"Content-Type", "application/json"}, {"X-Upstream", "yes"}}, R"({"n":5,"s":"text"})"};
  }

  // Builds a schema from the two settings a test cares about. Interface and group get different
  // ids, because a token is cached under the id of whichever of them owns the authorization.
  catalog::DataInterfaceSchema Iface(json setting, json group_setting = json::object()) const {
    catalog::DataInterfaceSchema s;
    s.id = "if-0123456789";
    s.key = "key1";
    s.name = "http interface";
    s.setting = std::move(setting);
    s.data_group.id = "grp-0123456789";
    s.data_group.type = "http";
    // The upstream's address is a default: a test that passes its own "baseUrl", such as the file
    // scheme case, keeps it. The group setting must be a JSON object for this to work.
    if (!group_setting.contains("baseUrl")) group_setting["baseUrl"] = upstream_->Base();
    s.data_group.setting = std::move(group_setting);
    return s;
  }

  // The default data is {"a": 5}. This is where the fives in the expected values come from:
  // "k-{{a}}" becomes "k-5" and "<a>{{a}}</a>" becomes "<a>5</a>".
  Result<InvokeOutput> Call(const catalog::DataInterfaceSchema& iface, json data = json{{"a", 5}}) {
    InvokeRequest req{metadb::Ctx::Background(), kProject, {}, iface.key, std::move(data), {}};
    return invocation_->Invoke(req, iface);
  }

  static std::string Bytes(const Result<InvokeOutput>& r) {
    return r.ok() && std::holds_alternative<std::string>(r->value) ? std::get<std::string>(r->value)
                                                                   : "<none>";
  }

  // Static because it is created once for the suite; each SetUp hands it to a new invocation.
  static inline std::shared_ptr<script::ScriptRunner> scripts_;
  std::shared_ptr<FixedClock> clock_;
  std::shared_ptr<catalog::TokenCache> tokens_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<HttpUpstream> upstream_;
  std::unique_ptr<HttpInvocation> invocation_;
  // Counts token answers from both token paths and numbers the tokens. It is atomic since the
  // upstream's handler changes it while the test reads it.
  std::atomic<int> fetches_{0};
};

// Builds a "tokenRequestSetting": a POST with one form field, which arrives as
// "client_secret=s3cr3t". A relative url is resolved against the group's base URL, and expire is
// the lifetime in seconds, with 0 meaning that the token is not kept.
json TokenRequest(const std::string& url, int expire, const std::string& script = {}) {
  json s = {{"method", "POST"},
            {"url", url},
            {"expire", expire},
            {"body",
             {{"type", "x-www-form-urlencoded"},
              {"params", json::array({{{"key", "client_secret"}, {"value", "s3cr3t"}}})}}}};
  // The key is left out altogether when no script is given, which is the setting that the "without
  // extraction script" case needs.
  if (!script.empty()) s["outputScript"] = script;
  return s;
}

// The script receives the body as bytes, so it is turned into text before parsing. For
// {"access_token":"tok-1"} it returns "tok-1".
constexpr char kExtract[] =
    "function handler(body, data) { return JSON.parse(Buffer.from(body).toString()).access_token; }";

// Every authorization type: what reaches the upstream, or the code it fails with.
TEST_F(HttpInvocationTest, AuthorizationTypes) {
  struct Case {
    std::string name;
    json iface_auth;
    json group_auth;  // null: the group has none
    int code;         // 0: succeeds
    // Left null in the failing cases, because the loop moves on before calling it when a code is
    // expected.
    std::function<void(const UpstreamRequest&)> check;
  };
  // Each authorization type has its own codes. An API key answers 160030018 for absent and for
  // malformed data alike, while Parent tells a missing group authorization (160030015) from a
  // malformed one (160030017). "dTpw" is the Base64 form of "u:p". The signature script sees the
  // interface and the data, so it yields "key1:5". The token cases expect number 1 because the
  // loop resets the counter.
  const std::vector<Case> cases = {
      {"api key in a header",
       {{"type", "APIKey"}, {"data", {{"key", "X-Api-Key"}, {"value", "k-{{a}}"}, {"addTo", "Header"}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("X-Api-Key"), "k-5"); }},
      {"api key in the query",
       {{"type", "APIKey"}, {"data", {{"key", "api_key"}, {"value", "k1"}, {"addTo", "QueryParams"}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Query(), "api_key=k1"); }},
      {"api key without data", {{"type", "APIKey"}}, nullptr, 160030018, nullptr},
      {"api key with a malformed data",
       {{"type", "APIKey"}, {"data", {{"key", 5}}}},
       nullptr,
       160030018,
       nullptr},
      {"basic auth",
       {{"type", "BasicAuth"}, {"data", {{"username", "u"}, {"password", "p"}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("Authorization"), "Basic dTpw"); }},
      {"basic auth without data", {{"type", "BasicAuth"}}, nullptr, 160030027, nullptr},
      {"signature in a header",
       {{"type", "Signature"},
        {"data",
         {{"signKey", "X-Sign"},
          {"signScript", "function handler(iface, data) { return iface.key + ':' + data.a; }"},
          {"addTo", "Header"}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("X-Sign"), "key1:5"); }},
      {"signature without key",
       {{"type", "Signature"}, {"data", {{"signKey", ""}, {"signScript", "function handler() {}"}}}},
       nullptr,
       160030029,
       nullptr},
      {"signature script without handler",
       {{"type", "Signature"}, {"data", {{"signKey", "s"}, {"signScript", "var x = 1;"}}}},
       nullptr,
       160030030,
       nullptr},
      {"bearer token given",
       {{"type", "BearerToken"}, {"data", {{"token", "fixed"}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("Authorization"), "Bearer fixed"); }},
      {"bearer token fetched",
       {{"type", "BearerToken"}, {"data", {{"tokenRequestSetting", TokenRequest("/token", 0, kExtract)}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1"); }},
      {"bearer token without data", {{"type", "BearerToken"}}, nullptr, 160030019, nullptr},
      {"bearer token without request",
       {{"type", "BearerToken"}, {"data", json::object()}},
       nullptr,
       160030025,
       nullptr},
      {"bearer token without extraction script",
       {{"type", "BearerToken"}, {"data", {{"tokenRequestSetting", TokenRequest("/token", 0)}}}},
       nullptr,
       160030024,
       nullptr},
      {"bearer token endpoint fails",
       {{"type", "BearerToken"}, {"data", {{"tokenRequestSetting", TokenRequest("/missing", 0, kExtract)}}}},
       nullptr,
       160030022,
       nullptr},
      {"bearer token extraction fails",
       {{"type", "BearerToken"},
        {"data", {{"tokenRequestSetting", TokenRequest("/token", 0, "function handler() { throw 1; }")}}}},
       nullptr,
       160030023,
       nullptr},
      {"bearer token extracted empty",
       {{"type", "BearerToken"},
        {"data", {{"tokenRequestSetting", TokenRequest("/token", 0, "function handler() { return ''; }")}}}},
       nullptr,
       160030026,
       nullptr},
      {"dynamic token body text in a header",
       {{"type", "DynamicToken"},
        {"data",
         {{"key", "X-Token"}, {"addTo", "Header"}, {"tokenRequestSetting", TokenRequest("/token-text", 0)}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("X-Token"), "dyn-1"); }},
      {"dynamic token in the query",
       {{"type", "DynamicToken"},
        {"data",
         {{"key", "access_token"},
          {"addTo", "QueryParams"},
          {"tokenRequestSetting", TokenRequest("/token", 0, kExtract)}}}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Query(), "access_token=tok-1"); }},
      {"dynamic token malformed",
       {{"type", "DynamicToken"}, {"data", {{"token", 7}}}},
       nullptr,
       160030031,
       nullptr},
      {"dynamic token without request",
       {{"type", "DynamicToken"}, {"data", {{"key", "k"}}}},
       nullptr,
       160030035,
       nullptr},
      {"dynamic token endpoint fails",
       {{"type", "DynamicToken"},
        {"data", {{"key", "k"}, {"tokenRequestSetting", TokenRequest("/missing", 0)}}}},
       nullptr,
       160030034,
       nullptr},
      {"parent uses the group's",
       {{"type", "Parent"}},
       {{"type", "APIKey"}, {"data", {{"key", "X-Group-Key"}, {"value", "gk"}, {"addTo", "Header"}}}},
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("X-Group-Key"), "gk"); }},
      {"parent without the group's", {{"type", "Parent"}}, nullptr, 160030015, nullptr},
      {"parent with a malformed group's", {{"type", "Parent"}}, {{"type", 3}}, 160030017, nullptr},
      {"unknown type adds nothing",
       {{"type", "Other"}},
       nullptr,
       0,
       [](const UpstreamRequest& r) { EXPECT_EQ(r.Header("Authorization"), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the previous case; otherwise the count of "/echo" below would grow
    // from case to case.
    upstream_->Clear();
    // Restarts the token numbers, so each fetching case can expect "tok-1" or "dyn-1" wherever it
    // stands in the table.
    fetches_ = 0;
    json group = json::object();
    // A null entry has to mean that the key is absent. Storing the null itself would test a
    // different setting.
    if (!c.group_auth.is_null()) group["authorization"] = c.group_auth;
    auto r = Call(Iface({{"url", "/echo"}, {"authorization", c.iface_auth}}, group));
    if (c.code != 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Code(), c.code) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Also guards the loop below: with no "/echo" request recorded, check would not run and the
    // case would pass without having compared anything.
    ASSERT_EQ(upstream_->CountPath("/echo"), 1);
    // Fetching cases record the token request as well, so the check is applied to the interface's
    // own request alone.
    for (const auto& req : upstream_->Requests())
      if (req.Path() == "/echo") c.check(req);
  }
}

// The group's headers belong to the token request as much as to the interface's request, so
// "X-Tenant" is expected on both.
TEST_F(HttpInvocationTest, TokenRequestSendsItsFormAndSharedHeaders) {
  auto iface = Iface(
      {{"url", "/echo"},
       {"authorization",
        {{"type", "BearerToken"}, {"data", {{"tokenRequestSetting", TokenRequest("/token", 0, kExtract)}}}}}},
      {{"headers", json::array({{{"key", "X-Tenant"}, {"value", "t1"}}})}});
  ASSERT_TRUE(Call(iface).ok());
  auto reqs = upstream_->Requests();
  // Fatal on purpose, since both entries are indexed below. The token request comes first, because
  // its answer is needed to build the second request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "client_secret=s3cr3t");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("X-Tenant"), "t1");
  EXPECT_EQ(reqs[1].Header("X-Tenant"), "t1");
}

// Expire 0 fetches on every call; expire 60 reuses the token until it expires or its owner changes
// (the catalogue drops the entry; here the same Drop).
TEST_F(HttpInvocationTest, TokenCache) {
  // Puts the same authorization either on the interface or on the group. In the second form the
  // interface says "Parent", which moves the ownership of the cached token to the group.
  auto make = [&](int expire, bool parent) {
    json auth = {{"type", "BearerToken"},
                 {"data", {{"tokenRequestSetting", TokenRequest("/token", expire, kExtract)}}}};
    return parent
               ? Iface({{"url", "/echo"}, {"authorization", {{"type", "Parent"}}}}, {{"authorization", auth}})
               : Iface({{"url", "/echo"}, {"authorization", auth}});
  };
  auto no_cache = make(0, false);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Call(no_cache).ok());
    // One fetch per call, so the counter equals the number of the round.
    EXPECT_EQ(fetches_, i);
  }
  // With expire 0 the token is not even stored for a moment that a later call could use; the cache
  // stays empty.
  EXPECT_EQ(tokens_->Size(), 0u);

  // Restarts the numbering, so that the next fetched token is "tok-1" again.
  fetches_ = 0;
  auto cached = make(60, false);
  ASSERT_TRUE(Call(cached).ok());
  ASSERT_TRUE(Call(cached).ok());
  // The second call found the token of the first in the cache.
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(upstream_->Last().Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(tokens_->Get(kProject, cached.id), "tok-1");
  // One second past the lifetime of 60, so the stored token no longer counts and the next call
  // fetches "tok-2".
  clock_->Advance(std::chrono::seconds(61));
  ASSERT_TRUE(Call(cached).ok());
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(upstream_->Last().Header("Authorization"), "Bearer tok-2");
  // The clock has not moved since "tok-2" was stored, so the third fetch can only come from the
  // entry being gone.
  tokens_->Drop(kProject, cached.id);
  ASSERT_TRUE(Call(cached).ok());
  EXPECT_EQ(fetches_, 3);

  // The group's authorization caches under the group's id.
  auto parent = make(60, true);
  ASSERT_TRUE(Call(parent).ok());
  // The fourth fetch since the reset: first use, expiry, drop, and now the group's own. The
  // interface's token was still valid, yet it was not used, because the group's id is looked up
  // instead.
  EXPECT_EQ(tokens_->Get(kProject, parent.data_group.id), "tok-4");
  // Both entries are within their 60 seconds, so there is nothing to remove yet.
  EXPECT_EQ(tokens_->Sweep(), 0u);
  clock_->Advance(std::chrono::seconds(61));
  // The two entries are the one under the interface's id and the one under the group's id; nothing
  // fetched them again after the clock moved.
  EXPECT_EQ(tokens_->Sweep(), 2u);
}

// Three URL forms and the rules for merging headers. Values are rendered as templates first and
// then put in place, so "{{a}}" reaches the path as 5.
TEST_F(HttpInvocationTest, RequestBuilding) {
  // Path parameters, query, headers, and the group's header winning over the interface's.
  auto iface =
      Iface({{"method", "put"},
             {"url", "/items/{id}/{id}"},
             {"params",
              {{"path", json::array({{{"key", "id"}, {"value", "{{a}}"}}})},
               {"query", json::array({{{"key", "q"}, {"value", "a b&c"}}, {{"key", "n"}, {"value", 1.5}}})}}},
             {"headers",
              json::array({{{"key", "x-tenant"}, {"value", "iface"}}, {{"key", "X-Own"}, {"value", true}}})}},
            {{"headers", json::array({{{"key", "X-Tenant"}, {"value", "group-{{a}}"}}})}});
  ASSERT_TRUE(Call(iface).ok());
  auto r = upstream_->Last();
  // The setting says "put"; the method is sent in upper case.
  EXPECT_EQ(r.method, "PUT");
  // Each occurrence of {id} is replaced, not just the first.
  EXPECT_EQ(r.Path(), "/items/5/5");
  // The parameters come out in key order, n before q, although the setting lists q first. A space
  // becomes %20 and "&" becomes %26, so the value cannot split into a second parameter.
  EXPECT_EQ(r.Query(), "n=1.5&q=a%20b%26c");
  EXPECT_EQ(r.Header("X-Tenant"), "group-5");
  // The interface wrote "x-tenant" and the group "X-Tenant". Names are matched without regard to
  // case, so one header is left and it holds the group's value.
  EXPECT_EQ(r.HeaderCount("X-Tenant"), 1);
  // A JSON boolean is sent as its text.
  EXPECT_EQ(r.Header("X-Own"), "true");

  // A URL beginning with "http" in another case is still a path under the base URL.
  auto upper = Iface({{"url", "/HTTP-upper"}}, {{"baseUrl", upstream_->Base()}});
  // Replaces the values given to Iface: this path has no leading slash, while the base URL on the
  // next line ends in one. The expected path shows that they are joined with a single slash.
  upper.setting["url"] = "HTTP-upper";
  upper.data_group.setting["baseUrl"] = upstream_->Base() + "/";
  ASSERT_TRUE(Call(upper).ok());
  EXPECT_EQ(upstream_->Last().Path(), "/HTTP-upper");

  // A full lower-case URL ignores the base URL.
  auto full = Iface({{"url", upstream_->Base() + "/full"}}, {{"baseUrl", "http://127.0.0.1:1"}});
  // The base URL points at another port, so this request arrives at the upstream only if the base
  // was left out.
  ASSERT_TRUE(Call(full).ok());
  EXPECT_EQ(upstream_->Last().Path(), "/full");
}

// With "AddToVariable" the signature is not sent by itself; it becomes the variable named by
// signKey, here "sig". It therefore has to be computed before the URL and the headers are
// rendered, or "{{sig}}" would have no value in either of them.
TEST_F(HttpInvocationTest, SignatureAddedToVariablesFeedsTheSettings) {
  auto iface =
      Iface({{"url", "/signed/{{sig}}"},
             {"headers", json::array({{{"key", "X-Sig"}, {"value", "{{sig}}"}}})},
             {"authorization",
              {{"type", "Signature"},
               {"data",
                {{"signKey", "sig"},
                 {"signScript", "function handler(iface, d) { return CryptoJS.MD5('k' + d.a).toString(); }"},
                 {"addTo", "AddToVariable"}}}}}});
  ASSERT_TRUE(Call(iface).ok());
  const std::string md5 = "97b2f1edf640580f66056cc4bfcf6335";  // MD5("k5")
  // The script joins 'k' with the number 5 to the text "k5", whose digest is the expected value.
  EXPECT_EQ(upstream_->Last().Header("X-Sig"), md5);
  EXPECT_EQ(upstream_->Last().Path(), "/signed/" + md5);
}

// Checks for each body kind both the bytes sent and the Content-Type, or the message of a refused
// body.
TEST_F(HttpInvocationTest, BodyKinds) {
  struct Case {
    std::string name;
    json body;
    std::string content_type;  // expected; "" with an error
    std::string sent;          // expected body, or the error text
  };
  // A template that fills a whole JSON value keeps its type, so {"v":"{{a}}"} is sent as {"v":5}
  // with a number. JSON given as text goes out as it stands, without being quoted again. Forms are
  // sent in key order, a before b, and write a space as "+", unlike the query string, which uses
  // %20. The kinds "none" and "binary" send an empty body here, whatever their data holds.
  const std::vector<Case> cases = {
      {"raw xml",
       {{"type", "raw"}, {"format", "XML"}, {"data", "<a>{{a}}</a>"}},
       "application/xml",
       "<a>5</a>"},
      {"raw xml object",
       {{"type", "raw"}, {"format", "XML"}, {"data", {{"a", 1}}}},
       "",
       "格式 application/xml 请求体非字符串"},
      {"raw html", {{"type", "raw"}, {"format", "HTML"}, {"data", "<p/>"}}, "text/html", "<p/>"},
      {"raw text number",
       {{"type", "raw"}, {"format", "Text"}, {"data", 3}},
       "",
       "格式 text/html 请求体非字符串"},
      {"raw javascript",
       {{"type", "raw"}, {"format", "JavaScript"}, {"data", "f()"}},
       "application/javascript",
       "f()"},
      {"raw json object",
       {{"type", "raw"}, {"format", "JSON"}, {"data", {{"v", "{{a}}"}}}},
       "application/json",
       R"({"v":5})"},
      {"raw json text", {{"type", "raw"}, {"format", "JSON"}, {"data", "[1]"}}, "application/json", "[1]"},
      {"raw unknown format",
       {{"type", "raw"}, {"format", "YAML"}, {"data", "a"}},
       "",
       "字段body raw格式未找到"},
      {"form data",
       {{"type", "form-data"},
        {"params", json::array({{{"key", "b"}, {"value", "x y"}}, {{"key", "a"}, {"value", 1}}})}},
       "application/x-www-form-urlencoded",
       "a=1&b=x+y"},
      {"url-encoded form",
       {{"type", "x-www-form-urlencoded"}, {"params", json::array({{{"key", "k"}, {"value", "v&w"}}})}},
       "application/x-www-form-urlencoded",
       "k=v%26w"},
      {"none", {{"type", "none"}, {"data", "ignored"}}, "text/plain", ""},
      {"binary", {{"type", "binary"}, {"data", "ignored"}}, "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interface sets a Content-Type of its own in each case. Kinds that have a type must
    // replace it, and "none" and "binary" leave "text/plain" standing.
    auto r = Call(Iface({{"method", "POST"},
                         {"url", "/echo"},
                         {"headers", json::array({{{"key", "Content-Type"}, {"value", "text/plain"}}})},
                         {"body", c.body}}));
    // An empty expected type marks a failing case, in which sent holds a part of the error text
    // instead of a body.
    if (c.content_type.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Code(), 160030041);
      EXPECT_NE(r.error().Text().find(c.sent), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(upstream_->Last().Header("Content-Type"), c.content_type);
    // Two Content-Type headers would mean that the body's type was added next to the interface's
    // own and not put in its place.
    EXPECT_EQ(upstream_->Last().HeaderCount("Content-Type"), 1);
    EXPECT_EQ(upstream_->Last().body, c.sent);
  }
}

TEST_F(HttpInvocationTest, UpstreamErrorStatusCarriesTheBody) {
  auto r = Call(Iface(
      {{"url", "/missing"},
       {"authorization", {{"type", "BasicAuth"}, {"data", {{"username", "u"}, {"password", "pw-9"}}}}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), 160030041);
  // The comparison is on the full text: a fixed prefix and the upstream's body with its outer
  // white space removed. A password or a URL anywhere in the message would fail it.
  EXPECT_EQ(r.error().Text(), "http接口响应错误,not here");
}

// Shows which kind of value each script result turns into, and that the upstream's status and
// headers come back beside it even when a script replaced the body.
TEST_F(HttpInvocationTest, OutputScriptsAndRelayedUpstream) {
  struct Case {
    std::string name;
    std::string script;  // on the interface; "" none
    // Numbers and booleans are kept as JSON values, all other results are bytes. Comparing
    // variants compares the kind too, so the text "5" would not match json(5).
    std::variant<json, std::string> want;
  };
  // Objects and lists become their JSON text, null becomes an empty answer, and the buffer holding
  // 104 and 105 is the text "hi". A script that defines no handler counts as no script, so the
  // body passes through as it came.
  const std::vector<Case> cases = {
      {"no script: the body", "", std::string(R"({"n":5,"s":"text"})")},
      {"number", "function handler(b) { return JSON.parse(Buffer.from(b).toString()).n; }", json(5)},
      {"boolean", "function handler(b) { return true; }", json(true)},
      {"object", "function handler(b) { var o = JSON.parse(Buffer.from(b).toString()); return {s: o.s}; }",
       std::string(R"({"s":"text"})")},
      {"list", "function handler(b) { return [1, 'x']; }", std::string(R"([1,"x"])")},
      {"text", "function handler(b) { return 'plain'; }", std::string("plain")},
      {"null", "function handler(b) { return null; }", std::string()},
      {"bytes", "function handler(b) { return new Uint8Array([104, 105]).buffer; }", std::string("hi")},
      {"without handler: the body", "var unused = 1;", std::string(R"({"n":5,"s":"text"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json setting = {{"url", "/echo"}};
    // Without a script the key stays out of the setting, so the first case tests its absence and
    // not an empty text.
    if (!c.script.empty()) setting["outputScript"] = c.script;
    auto r = Call(Iface(setting));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->value, c.want);
    // Fatal, because the lines below read through the optional.
    ASSERT_TRUE(r->upstream.has_value());
    EXPECT_EQ(r->upstream->status, 201);
    // A copy under one name, so that the begin and end iterators belong to the same container.
    auto h = r->upstream->headers;
    EXPECT_NE(std::find(h.begin(), h.end(), std::pair<std::string, std::string>{"X-Upstream", "yes"}),
              h.end());
  }
  // The group's output script serves an interface without one; a throwing script fails.
  auto group = Call(Iface({{"url", "/echo"}}, {{"outputScript", "function handler(b) { return 7; }"}}));
  ASSERT_TRUE(group.ok());
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(group->value, (std::variant<json, std::string>(json(7))));
  auto failing =
      Call(Iface({{"url", "/echo"}, {"outputScript", "function handler(b) { throw new Error('x'); }"}}));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().Code(), 160030042);
}

// The script's return value replaces the data before the templates are rendered: 5 becomes {"b":
// 10}, and "{{b}}" in the URL gives "/echo/10".
TEST_F(HttpInvocationTest, InputScriptReshapesTheData) {
  auto r =
      Call(Iface({{"url", "/echo/{{b}}"}, {"inputScript", "function handler(d) { return {b: d.a * 2}; }"}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(upstream_->Last().Path(), "/echo/10");
  auto bad = Call(Iface({{"url", "/echo"}, {"inputScript", "function handler(d) { throw 1; }"}}));
  ASSERT_FALSE(bad.ok());
  // A failing input script has a code of its own, apart from 160030042 for a failing output
  // script.
  EXPECT_EQ(bad.error().Code(), 160030008);
}

// The client's bounds: answer size, schemes (redirects included), redirect count, timeout; the
// errors name none of the credentials.
TEST_F(HttpInvocationTest, SafetyBounds) {
  struct Case {
    std::string name;
    std::string url;
    std::string error;  // "" succeeds
  };
  // "/loop" is cut off by the limit of 3 redirects set in SetUp. "/passwd" is joined to a file
  // base URL by the loop below. The last case is the counterpart: a redirect within http must
  // still be followed.
  const std::vector<Case> cases = {
      {"answer over the bound", "/big", "响应超过1048576字节上限"},
      {"redirect to ftp", "/to-ftp", "只支持http和https"},
      {"redirect loop", "/loop", "重定向超过3次"},
      {"base URL with a file scheme", "/passwd", "只支持http和https"},
      {"redirect to http", "/to-echo", ""},
  };
  // The key travels in the query, so it is part of the requested URL. An error message that quoted
  // the URL in full would give it away, which is what the checks for "very-secret" look for.
  const json auth = {{"type", "APIKey"},
                     {"data", {{"key", "api_key"}, {"value", "very-secret"}, {"addTo", "QueryParams"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json group = json::object();
    if (c.url == "/passwd") group["baseUrl"] = "file:///etc";
    auto r = Call(Iface({{"url", c.url}, {"authorization", auth}}, group));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // The last recorded path is the redirect's target, so the client went on to it and did not
      // hand back the 302.
      EXPECT_EQ(upstream_->Last().Path(), "/echo/after-redirect");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code(), 160030041);
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("very-secret"), std::string::npos);
  }
  // Needs a peer that gives no answer, so that the request ends by its own timeout and not by an
  // HTTP error.
  ds::testing::SilentListener silent;
  auto slow = Call(Iface({{"url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"},
                          {"timeout", 1},
                          {"authorization", auth}}));
  ASSERT_FALSE(slow.ok());
  // The 1 in the message is the interface's "timeout" setting, which is thus counted in seconds.
  EXPECT_NE(slow.error().Text().find("请求超过1秒未完成"), std::string::npos) << slow.error().Text();
  EXPECT_EQ(slow.error().Text().find("very-secret"), std::string::npos);
}

// Client and upstream are both new in this test, so the one connection counted at the end served
// all five calls.
TEST_F(HttpInvocationTest, ConnectionsAreReused) {
  auto iface = Iface({{"url", "/echo"}});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Call(iface).ok());
  EXPECT_EQ(upstream_->Connections(), 1);
}

// At debug level every step logs the request; no credential may appear in the clear.
TEST_F(HttpInvocationTest, DebugLogsMaskCredentials) {
  const std::string file = ::testing::TempDir() + "/http-invocation-debug.log";
  // Text left by an earlier run could hold a match and decide the checks below.
  std::filesystem::remove(file);
  log::Options lo;
  lo.level = 5;
  lo.output = "file";
  lo.output_file = file;
  // Logging is set up for the whole process, so the options must be put back before the test can
  // end, or later tests would go on writing to this file.
  ASSERT_TRUE(log::Setup(lo));
  const json group_auth = {{"type", "BasicAuth"},
                           {"data", {{"username", "user-1"}, {"password", "basic-pw-1"}}}};
  // Brings two credentials into play: the client secret in the form body and the token that is
  // extracted from the answer.
  const json bearer = {{"type", "BearerToken"},
                       {"data", {{"tokenRequestSetting", TokenRequest("/token", 0, kExtract)}}}};
  // Here the credential is in a header of the token request, and the answer's plain text is itself
  // the token.
  const json dynamic = {
      {"type", "DynamicToken"},
      {"data",
       {{"key", "X-Token"},
        {"addTo", "Header"},
        {"tokenRequestSetting",
         {{"url", "/token-text"},
          {"headers", json::array({{{"key", "X-Client-Secret"}, {"value", "hdr-secret-1"}}})}}}}}};
  const json api_key = {{"type", "APIKey"},
                        {"data", {{"key", "X-Api-Key"}, {"value", "api-key-1"}, {"addTo", "Header"}}}};
  // Results are gathered in a flag and not asserted one by one, because an ASSERT would leave the
  // test before the log options are restored.
  bool ok = Call(Iface({{"url", "/echo"}, {"authorization", {{"type", "Parent"}}}},
                       {{"authorization", group_auth}}))
                .ok();
  // The call stands before "&& ok", so it runs even if an earlier one failed.
  ok = Call(Iface({{"url", "/echo"}, {"authorization", bearer}})).ok() && ok;
  ok = Call(Iface({{"url", "/echo"}, {"authorization", dynamic}})).ok() && ok;
  ok = Call(Iface({{"url", "/echo"}, {"authorization", api_key}})).ok() && ok;
  // The file is read below, so buffered lines have to be written out first.
  log::Flush();
  log::Setup(log::Options{});
  ASSERT_TRUE(ok);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Proves that the requests were logged at all; on an empty file the checks for absent secrets
  // would pass without meaning anything.
  EXPECT_NE(text.find("请求配置"), std::string::npos) << text;
  // The bearer call is the first to fetch, so its token is "tok-1". The dynamic one is searched by
  // its prefix, which covers it whatever its number.
  for (const char* secret : {"basic-pw-1", "s3cr3t", "tok-1", "hdr-secret-1", "dyn-", "api-key-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

// MergeVariables changes its first argument in place. An existing key is overwritten, so a goes
// from 1 to 9, and a missing one is added.
TEST(MergeVariablesTest, ObjectsListsAndOthers) {
  const json vars = {{"s", "x"}, {"a", 9}};
  json obj = {{"a", 1}, {"b", 2}};
  MergeVariables(obj, vars);
  EXPECT_EQ(obj, (json{{"a", 9}, {"b", 2}, {"s", "x"}}));
  // A list is walked into at any depth: both the object in it and the one in the nested list
  // receive the variables, while the number 3 stays as it is.
  json list = json::array({{{"a", 1}}, json::array({json::object()}), 3});
  MergeVariables(list, vars);
  EXPECT_EQ(list, json::parse(R"([{"a":9,"s":"x"},[{"a":9,"s":"x"}],3])"));
  json text = "t";
  MergeVariables(text, vars);
  // A value that is neither object nor list has no place for variables and is left alone.
  EXPECT_EQ(text, "t");
}

}  // namespace
}  // namespace ds::invoke
