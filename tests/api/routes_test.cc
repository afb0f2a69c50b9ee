// The service's route table in the HTTP frame over a real socket: routing, the middleware chain, tokens
// (with revocation in the local Redis), rate limits, compression, CORS, envelopes, answers returned as
// values and malformed input. The areas are stand-ins; the table and the frame are the real ones.
#include "api/routes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "api/request_ctx.h"
#include "auth/jwt.h"
#include "http/engine.h"
#include "http/envelope.h"
#include "http/request_helpers.h"
#include "http/test_client.h"
#include "http/test_redis.h"
#include "support/test_env.h"

namespace ds::api {
namespace {

using namespace ds::http;  // NOLINT: the frame's names read plainly in a test of it

using http::testing::HeaderList;
using http::testing::Reply;
using http::testing::Send;
using http::testing::SendRaw;

// Signs tokens on both sides: the token service in Frame verifies with it, and SignRaw uses it by
// default, so hand-made claims pass the signature check unless a case passes another key.
constexpr char kKey[] = "frame-test-key";
// Goes into the engine options. The token exchange test expects this user in the operation trace
// instead of the user named in the incoming token.
constexpr char kRootUser[] = "root-user";

// Message texts with English for two codes; Chinese has none (the errors' own messages stand).
class TestMessages : public MessageTexts {
 public:
  // An empty result means there is no text for this language or code, and the answer keeps the
  // error's own message. For 160010006 the text is built from the error's data: {"why": "x"} gives
  // "bad query: x", and a missing "why" leaves that part empty.
  std::string ForError(const std::string& lang, const ds::ResponseError& error) const override {
    if (lang != "en") return {};
    if (error.code == 100030003) return "route not found";
    if (error.code == 160010006) return "bad query: " + error.data.value("why", std::string());
    return {};
  }
  std::vector<std::string> Languages() const override { return {"en", "zh"}; }
};

// Group area whose replies mostly echo what the frame handed over (path parameter, language,
// trace, token), so a test can read the work of the middleware from the answer alone.
class TestGroups : public GroupApi {
 public:
  // A body that cannot be read comes back as an error value, not an exception. The malformed input
  // test sees it as 400 with code 100020001.
  Answer ValidateDBSetting(Context& ctx) override {
    auto body = WrappedBody(ctx);
    if (!body.ok()) return body.error();
    return http::Reply::Json(nlohmann::json{{"valid", true}, {"msg", "配置有效"}});
  }
  Answer Query(Context& ctx) override {
    return http::Reply::JsonText(R"({"project":"__project_id__","quote":"it\u0027s","lang":")" + ctx.lang +
                                 "\"}");
  }
  Answer Get(Context& ctx) override { return http::Reply::Json(nlohmann::json{{"id", ctx.Param("id")}}); }
  // Reports the operation trace next to a fresh parse of the request's token. Parsing again,
  // instead of relying on anything remembered, shows which token the Authorization header holds
  // once the middleware is done. A failed parse is reported as "invalid" with an empty project,
  // not as an error.
  Answer Create(Context& ctx) override {
    auto t = BuildOperationTrace(ctx);
    if (!t.ok()) return t.error();
    auto again = ctx.tokens->Parse(TokenOf(ctx.req));  // the token later steps see
    return http::Reply::Json(nlohmann::json{{"user", t->user},
                                            {"project", t->project},
                                            {"remote", t->remote_addr},
                                            {"fromWeb", t->from_web},
                                            {"requestType", t->request_type},
                                            {"authType", again.ok() ? again->token_type : "invalid"},
                                            {"authProject", again.ok() ? again->project_id : ""},
                                            {"p", "__project_id__"},
                                            {"module", ctx.log.module}});
  }
  // An error without a code or field of its own; ErrorEnvelopes expects it as 400 with code 400
  // and an empty "field".
  Answer Update(Context&) override { return Error::Plain("plain failure"); }
  // An error tied to the field "query". The field name becomes a key of the envelope, and the
  // "why" data feeds TestMessages::ForError when the language is English.
  Answer Replace(Context&) override {
    return Error::NewWithField(400, 160010006, "query", {{"why", "x"}}, "bad query");
  }
  // Echoes the id while DeleteMany answers a fixed value, so a DELETE on /ds/group/many shows by
  // its body which of the two routes was taken.
  Answer Delete(Context& ctx) override {
    return http::Reply::Json(nlohmann::json{{"deleted", ctx.Param("id")}});
  }
  Answer DeleteMany(Context&) override { return http::Reply::Json(nlohmann::json{{"many", true}}); }
};

class TestInterfaces : public InterfaceApi {
 public:
  // Leaves the handler by exception, unlike the error values used elsewhere; the frame has to turn
  // it into a 500 answer with code 500.
  Answer Get(Context&) override { throw std::runtime_error("boom"); }
  // Echoes the parsed body. Its unreadable bodies are answered with code 400, where the wrapped
  // form in TestGroups gives 100020001.
  Answer Create(Context& ctx) override {
    auto body = PlainBody(ctx);
    if (!body.ok()) return body.error();
    return http::Reply::Json(*body);
  }
  // The number handed to QueryParam is the code the caller sees when the query is not valid JSON
  // or is nested too deep.
  Answer Query(Context& ctx) override {
    auto q = QueryParam(ctx, 160020006);
    if (!q.ok()) return q.error();
    return http::Reply::Json(nlohmann::json{{"query", *q}});
  }
  // Holds the request until released, for the graceful-stop test.
  Answer Replace(Context&) override {
    // Works once per instance: a second set_value or get_future on the same promise throws
    // std::future_error. A test that uses this route therefore needs a Frame of its own and may
    // send one such request.
    entered.set_value();
    release.get_future().wait();
    return http::Reply::Json(nlohmann::json{{"finished", true}});
  }
  // Two one-shot signals in opposite directions: the handler sets entered for the test to wait on,
  // and the test sets release to let the handler finish.
  std::promise<void> entered, release;
};

// The routed key selects the outcome: "raw" for an upstream answer passed through, "fail" for an
// error value, and other keys for an echo of what the route handed over.
class TestInvoke : public InvokeApi {
 public:
  Result<InvocationResult> Proxy(Context&, const std::string& key, nlohmann::json body,
                                 const oplog::OperationTrace& trace) override {
    if (key == "raw") {
      // The listed Content-Length of 999 contradicts the 14 bytes of "upstream bytes". Passing it
      // on unchanged would leave the client waiting for bytes that never come, yet the Invocation
      // test must receive exactly this body, with status 201 and the other two headers.
      InvocationResult r{
          std::string("upstream bytes"),
          UpstreamResponse{201,
                           {{"x-upstream", "1"}, {"Content-Type", "text/plain"}, {"Content-Length", "999"}}}};
      return r;
    }
    if (key == "fail") return Error::New400(160030002, "接口不存在");
    // Without an upstream response the JSON itself is the answer. It carries the body after the
    // route has worked on it, which is how the test sees the "#project" entry.
    return InvocationResult{nlohmann::json{{"key", key}, {"body", body}, {"user", trace.user}}, std::nullopt};
  }
};

class TestDatasets : public DatasetApi {
 public:
  Answer DumpDataset(Context&) override { return http::Reply::Json(nlohmann::json{{"success", true}}); }
  // 200 near-identical rows make a body of several kilobytes that gzip is certain to shrink, which
  // GzipAndExclusions relies on when it compares sizes.
  Answer FieldsByTable(Context&) override {
    nlohmann::json fields = nlohmann::json::array();
    for (int i = 0; i < 200; ++i)
      fields.push_back({{"id", i}, {"name", "field number " + std::to_string(i)}});
    return http::Reply::Json(fields);
  }
};

// What a test may vary about its service. The Frame constructor overwrites the root user,
// description, host, port and worker count, so setting those here has no effect.
struct FrameSetup {
  EngineOptions opts;
  // Left empty, it becomes "migrate-secret", the value MigrationPassword sends.
  std::string migrate_password;
  // Null by default, so the shared Frame runs without rate limiting.
  std::shared_ptr<RateLimiter> limiter;
  ServerOptions server;
};

// One client for the whole process, created on first use. It serves as the token service's
// revocation store and as the rate limiter, and tests use it directly to plant and remove keys.
std::shared_ptr<http::testing::TestRedis> SharedRedis() {
  static auto redis = std::make_shared<http::testing::TestRedis>(ds::testing::RedisAddr());
  return redis;
}

// Computed once, so the token service and RevokedTokenInRedis build the same keys. The unique
// suffix keeps runs that use the same Redis from seeing each other's revoked tokens.
const std::string& RevokedPrefix() {
  static const std::string prefix = "ds-http-test-revoked-" + ds::testing::UniqueSuffix() + ":";
  return prefix;
}

// A complete service on a loopback port, already listening when the constructor returns. It keeps
// hold of the token service, to issue tokens the server accepts, and of the interface area, whose
// promises a test needs to reach.
class Frame {
 public:
  // Takes the setup by value because it fills in the fixed parts before starting; the caller's
  // copy stays as it was.
  explicit Frame(FrameSetup s = {}) {
    tokens = std::make_shared<auth::TokenService>(auth::TokenSettings{"HS512", kKey, 3600, RevokedPrefix()},
                                                  SharedRedis());
    s.opts.root_user = kRootUser;
    s.opts.description = Description();
    if (s.migrate_password.empty()) s.migrate_password = "migrate-secret";
    s.server.host = "127.0.0.1";
    // Port 0 lets the kernel choose a free port, so several Frames can run side by side. The real
    // number comes back from Start().
    s.server.port = 0;
    // RuntimeFiguresAndApiDescription checks for this same number of workers.
    s.server.workers = 4;
    EngineDeps deps{tokens, std::make_shared<TestMessages>(), s.limiter, nullptr};
    // The interfaces pointer is shared with the Frame member. Members are initialised before the
    // constructor body runs, so it is already set here.
    ApiHandlers h{std::make_shared<TestGroups>(), interfaces, std::make_shared<TestInvoke>(),
                  std::make_shared<TestDatasets>(), nullptr};
    // The route callback captures the constructor's locals by reference, so it has to run before
    // the constructor returns.
    service = std::make_unique<HttpService>(s.server, s.opts, deps,
                                            [&](Router& r) { RegisterRoutes(r, h, s.migrate_password); });
    auto p = service->Start();
    // A constructor cannot return the error, so a failed start ends the test with the error's text
    // instead of letting it go on with port 0.
    if (!p.ok()) throw std::runtime_error(p.error().Text());
    port = *p;
  }
  // The parameters are ordered by how often tests vary them; Issue() takes user, project, type.
  // The result is dereferenced without a check, so arguments must be ones the service can issue a
  // token for.
  std::string Token(const std::string& project = "default", const std::string& type = "project",
                    const std::string& user = "alice") {
    return tokens->Issue(user, project, type)->access_token;
  }
  // Names the same project in the token and in the header. If the two differed, the request would
  // be refused with 401 and code 100010002.
  HeaderList Auth(const std::string& project = "default") {
    return {{"Authorization", "Bearer " + Token(project)}, {"x-request-project", project}};
  }

  std::shared_ptr<auth::TokenService> tokens;
  std::shared_ptr<TestInterfaces> interfaces = std::make_shared<TestInterfaces>();
  std::unique_ptr<HttpService> service;
  int port = 0;
};

// Used by the tests that need no special settings. It is never deleted, so no server is torn down
// during static destruction. Tests must not stop it or leave state behind that another test could
// see.
Frame& Shared() {
  static Frame* f = new Frame();
  return *f;
}

// Appends without replacing, so a name present in both lists is sent twice; a repeated
// Authorization or x-request-project header is refused with 400.
HeaderList Plus(HeaderList a, const HeaderList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FrameTest, RouteMatching) {
  Frame& f = Shared();
  struct Case {
    const char* method;
    const char* target;
    int status;
    nlohmann::json body;  // null: not checked
    int code;             // checked when non-zero
  } cases[] = {
      {"GET", "/ds/group/abc", 200, {{"id", "abc"}}, 0},
      {"DELETE", "/ds/group/many", 200, {{"many", true}}, 0},
      {"DELETE", "/ds/group/g1", 200, {{"deleted", "g1"}}, 0},
      {"POST", "/ds/group/abc", 404, nullptr, 100030003},  // known path, other method
      {"GET", "/ds/unknown", 404, nullptr, 100030003},
      {"PATCH", "/ds/view/v1", 501, nullptr, 501},    // registered, operation not wired yet
      {"GET", "/ds/interface/x", 500, nullptr, 500},  // the handler throws: recovery answers
      {"GET", "/ds/group/a%20b", 200, {{"id", "a b"}}, 0},
  };
  // Every request carries a valid token, so a failing status comes from routing or the handler and
  // not from authentication.
  for (const auto& c : cases) {
    Reply r = Send(f.port, c.method, c.target, f.Auth());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.is_null()) EXPECT_EQ(r.Json(), c.body) << c.target;
    if (c.code) EXPECT_EQ(r.Json()["code"], c.code) << c.target;
    std::string trace_id = r.Header("x-trace-id");
    // The trace id is due on every answer in the table, including 404, 500 and 501: 16 bytes
    // written as 32 lowercase hex digits.
    EXPECT_EQ(trace_id.size(), 32u) << c.target;
    EXPECT_EQ(trace_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // GET /ds/view/:id has no operation: 200 with an empty body.
  Reply v = Send(f.port, "GET", "/ds/view/v1", f.Auth());
  EXPECT_EQ(v.status, 200);
  EXPECT_TRUE(v.body.empty());
  // An incoming traceparent is continued.
  Reply t =
      Send(f.port, "GET", "/ds/group/abc",
           Plus(f.Auth(), {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}));
  // The trace id is the second of the four dash-separated parts of traceparent; the third part
  // names the caller's span and is not expected back.
  EXPECT_EQ(t.Header("x-trace-id"), "4bf92f3577b34da6a3ce929d0e0e4736");
}

// Signs any set of claims, including ones the token service would not issue, such as a past expiry
// or a missing project. It uses HS256 although the service is configured with HS512; the case
// "other token types naming the project" shows that such a token is accepted.
std::string SignRaw(const nlohmann::ordered_json& claims, const std::string& key = kKey) {
  return auth::SignJwt(claims, "HS256", key).value();
}

TEST(FrameTest, TokenCases) {
  Frame& f = Shared();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  nlohmann::ordered_json expired = {{"exp", now - 10}, {"sub", "u"}, {"projectId", "default"}};
  nlohmann::ordered_json future = {{"nbf", now + 3600}, {"sub", "u"}, {"projectId", "default"}};
  // Has no expiry and belongs to "elsewhere". Sent without a project header it meets the request's
  // default project and is refused; sent with x-request-project: elsewhere it passes.
  nlohmann::ordered_json other_type = {
      {"sub", "u"}, {"projectId", "elsewhere"}, {"custom", {{"tokenType", "user"}}}};
  // With no projectId claim there is nothing to compare, which gives a message of its own instead
  // of the mismatch text.
  nlohmann::ordered_json no_project = {{"sub", "u"}, {"custom", {{"tokenType", "user"}}}};
  // Two codes split the refusals: 100010001 for a token that is present but does not verify
  // (garbage, wrong key, expired, not yet valid), and 100010002 for a missing token or a project
  // that does not fit. Repeated headers are turned down as 400 instead, whichever value would have
  // been valid.
  struct Case {
    const char* name;
    HeaderList headers;
    std::string target;
    int status;
    int code;
    std::string message;  // checked when not empty
  } cases[] = {
      {"no token", {}, "/ds/group/1", 401, 100010002, "无效令牌或者签名方法"},
      {"no token on an unmatched path", {}, "/ds/nothing", 404, 100030003, ""},
      {"other scheme, query ignored",
       {{"Authorization", "Basic abc"}},
       "/ds/group/1?token=" + f.Token(),
       401,
       100010002,
       ""},
      {"query token", {}, "/ds/group/1?token=" + f.Token(), 200, 0, ""},
      {"query token with Bearer", {}, "/ds/group/1?token=Bearer%20" + f.Token(), 200, 0, ""},
      {"header token", {{"Authorization", "Bearer " + f.Token()}}, "/ds/group/1", 200, 0, ""},
      {"garbage", {{"Authorization", "Bearer nonsense"}}, "/ds/group/1", 401, 100010001, ""},
      {"wrong key",
       {{"Authorization", "Bearer " + SignRaw(expired, "other")}},
       "/ds/group/1",
       401,
       100010001,
       ""},
      {"expired", {{"Authorization", "Bearer " + SignRaw(expired)}}, "/ds/group/1", 401, 100010001, ""},
      {"not yet valid", {{"Authorization", "Bearer " + SignRaw(future)}}, "/ds/group/1", 401, 100010001, ""},
      {"project token of another project",
       {{"Authorization", "Bearer " + f.Token("p-other")}, {"x-request-project", "p-mine"}},
       "/ds/group/1",
       401,
       100010002,
       "元数据中项目id与认证中项目id不一致"},
      {"project token naming the project",
       {{"Authorization", "Bearer " + f.Token("p-mine")}},
       "/ds/group/1?x-request-project=p-mine",
       200,
       0,
       ""},
      {"other token types of another project",
       {{"Authorization", "Bearer " + SignRaw(other_type)}},
       "/ds/group/1",
       401,
       100010002,
       "元数据中项目id与认证中项目id不一致"},
      {"other token types naming the project",
       {{"Authorization", "Bearer " + SignRaw(other_type)}, {"x-request-project", "elsewhere"}},
       "/ds/group/1",
       200,
       0,
       ""},
      {"token naming no project",
       {{"Authorization", "Bearer " + SignRaw(no_project)}},
       "/ds/group/1",
       401,
       100010002,
       "认证中无项目id信息"},
      {"pprof needs a token", {}, "/ds/pprof", 401, 100010002, ""},
      {"pprof refuses a bad token", {{"Authorization", "Bearer nonsense"}}, "/ds/pprof", 401, 100010001, ""},
      {"pprof with a token", {{"Authorization", "Bearer " + f.Token()}}, "/ds/pprof", 200, 0, ""},
      {"two Authorization headers",
       {{"Authorization", "Bearer " + f.Token()}, {"authorization", "Bearer " + f.Token("p-other")}},
       "/ds/group/1",
       400,
       400,
       "the header \"Authorization\" is given more than once"},
      {"two project headers",
       {{"Authorization", "Bearer " + f.Token("p-mine")},
        {"x-request-project", "p-mine"},
        {"X-Request-Project", "p-other"}},
       "/ds/group/1",
       400,
       400,
       "the header \"x-request-project\" is given more than once"},
      {"two Authorization headers on pprof",
       {{"Authorization", "Bearer " + f.Token()}, {"Authorization", "Bearer x"}},
       "/ds/pprof",
       400,
       400,
       ""},
  };
  for (const auto& c : cases) {
    Reply r = Send(f.port, "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A code of 0 marks the rows that succeed, whose bodies carry no error envelope to look into.
    if (c.code) EXPECT_EQ(r.Json()["code"], c.code) << c.name;
    if (!c.message.empty()) EXPECT_EQ(r.Json()["message"], c.message) << c.name;
  }
}

TEST(FrameTest, SpmTokenIsExchangedForAProjectToken) {
  Frame& f = Shared();
  // The token's own project, "whatever", differs from the request's "p-spm". For a project token
  // that would be a mismatch; here the request's project decides which project the new token is
  // for.
  std::string spm = f.Token("whatever", "spm", "platform-user");
  Reply r = Send(f.port, "POST", "/ds/group",
                 {{"Authorization", "Bearer " + spm},
                  {"x-request-project", "p-spm"},
                  {"X-Forwarded-For", "9.9.9.9, 8.8.8.8"},
                  {"Request-Type", "service"}},
                 "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // The trace names the configured root user, not "platform-user" from the incoming token.
  EXPECT_EQ(j["user"], kRootUser);
  EXPECT_EQ(j["project"], "p-spm");
  EXPECT_EQ(j["authType"], "project");  // the Authorization header now carries the new token
  EXPECT_EQ(j["authProject"], "p-spm");
  // The first entry of X-Forwarded-For is taken, not the last one or the socket's loopback
  // address.
  EXPECT_EQ(j["remote"], "9.9.9.9");
  EXPECT_EQ(j["requestType"], "service");
  EXPECT_EQ(j["fromWeb"], true);
  EXPECT_EQ(j["module"], "分组管理");
  EXPECT_EQ(j["p"], "__project_id__");  // not replaced on POST
}

TEST(FrameTest, RevokedTokenInRedis) {
  Frame& f = Shared();
  std::string token = f.Token();
  // Shows that the token works before it is revoked; otherwise the 401 below could have some other
  // cause.
  ASSERT_EQ(Send(f.port, "GET", "/ds/group/1", {{"Authorization", "Bearer " + token}}).status, 200);
  // The key is the prefix followed by the token text. The 60 second lifetime removes the entry
  // even if the test ends before the Del below.
  ASSERT_TRUE(SharedRedis()->Set(RevokedPrefix() + token, "1", 60));
  Reply r = Send(f.port, "GET", "/ds/group/1", {{"Authorization", "Bearer " + token}});
  // Padding or another spelling of the signature's last character is not a different token.
  std::string padded = Send(f.port, "GET", "/ds/group/1", {{"Authorization", "Bearer " + token + "="}}).body;
  SharedRedis()->Del(RevokedPrefix() + token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["code"], 100010002);
  // Any non-zero code counts as a refusal, whether the altered token is found revoked or does not
  // verify. A served request would answer {"id": "1"}, which has no code, and the default of 0
  // would fail the check.
  EXPECT_NE(nlohmann::json::parse(padded, nullptr, false).value("code", 0), 0) << padded;
}

TEST(FrameTest, ProjectSubstitutionOnGetOnly) {
  Frame& f = Shared();
  Reply get = Send(f.port, "GET", "/ds/group", f.Auth("p-get"));
  ASSERT_EQ(get.status, 200) << get.body;
  // The handler wrote the placeholder, so seeing "p-get" here means the frame replaced it in the
  // finished body.
  EXPECT_EQ(get.Json()["project"], "p-get");
  EXPECT_EQ(get.Json()["quote"], "it's");
  EXPECT_EQ(get.Header("content-type"), "application/json; charset=utf-8");
  Reply dflt = Send(f.port, "GET", "/ds/group", {{"Authorization", "Bearer " + f.Token()}});
  // Without a project header the request counts as "default", which is also the project f.Token()
  // issues for; hence no mismatch.
  EXPECT_EQ(dflt.Json()["project"], "default");
  Reply post = Send(f.port, "POST", "/ds/group", f.Auth("p-get"), "{}");
  EXPECT_EQ(post.Json()["p"], "__project_id__");
}

TEST(FrameTest, ErrorEnvelopes) {
  Frame& f = Shared();
  Reply plain = Send(f.port, "PATCH", "/ds/group/1", f.Auth(), "{}");
  EXPECT_EQ(plain.status, 400);
  // A plain error fills all four keys: message and detail repeat the text, code is the HTTP
  // status, and "field" is present but empty. Comparing the whole object also catches extra keys.
  EXPECT_EQ(plain.Json(),
            (nlohmann::json{
                {"code", 400}, {"message", "plain failure"}, {"field", ""}, {"detail", "plain failure"}}));
  Reply field = Send(f.port, "PUT", "/ds/group/1", f.Auth(), "{}");
  EXPECT_EQ(field.status, 400);
  // An error with a field has no "field" key. The field's name, "query", is a key itself and holds
  // the message.
  EXPECT_EQ(
      field.Json(),
      (nlohmann::json{
          {"code", 160010006}, {"message", "bad query"}, {"detail", "bad query"}, {"query", "bad query"}}));
  // Localised through the message texts with the error's data.
  Reply en = Send(f.port, "PUT", "/ds/group/1?lang=en", f.Auth(), "{}");
  EXPECT_EQ(en.Json()["message"], "bad query: x");
  EXPECT_EQ(en.Json()["query"], "bad query: x");
  // "fr" has the higher weight but is not among Languages(), so the next choice counts, and en-GB
  // is served by the plain "en" texts.
  Reply accept = Send(f.port, "GET", "/ds/nothing", {{"Accept-Language", "fr;q=0.9, en-GB;q=0.8"}});
  EXPECT_EQ(accept.Json()["message"], "route not found");
  // With no language given the error's own Chinese message stands.
  Reply zh = Send(f.port, "GET", "/ds/nothing");
  EXPECT_EQ(zh.Json()["message"], "未找到请求路由");
  // The query parameter of list routes.
  Reply q = Send(f.port, "GET", "/ds/interface?query=%7Bbad", f.Auth());
  EXPECT_EQ(q.status, 400);
  auto qj = q.Json();
  EXPECT_EQ(qj["code"], 160020006);
  EXPECT_TRUE(qj.contains("query") && qj.contains("detail") && qj.contains("message"));
  // The query decodes to {"limit":1} and reaches the handler as parsed JSON, so limit compares as
  // a number.
  Reply ok = Send(f.port, "GET", "/ds/interface?query=%7B%22limit%22%3A1%7D", f.Auth());
  EXPECT_EQ(ok.Json()["query"]["limit"], 1);
}

TEST(FrameTest, MigrationPassword) {
  Frame& f = Shared();
  struct Case {
    const char* name;
    HeaderList extra;
    int status;
  } cases[] = {
      {"missing", {}, 401},
      {"wrong", {{"x-ds-migrate-pw", "nope"}}, 401},
      {"prefix of the secret", {{"x-ds-migrate-pw", "migrate"}}, 401},
      {"right", {{"x-ds-migrate-pw", "migrate-secret"}}, 200},
  };
  for (const auto& c : cases) {
    // A valid token goes along each time, so the 401 comes from the password check alone.
    Reply r = Send(f.port, "PUT", "/ds/dataset/table", Plus(f.Auth(), c.extra), "{}");
    EXPECT_EQ(r.status, c.status) << c.name;
    // This refusal does not use the usual envelope: the body is a single "error" key, without code
    // or message.
    if (c.status == 401) EXPECT_EQ(r.Json(), (nlohmann::json{{"error", "Invalid secret"}})) << c.name;
  }
}

TEST(FrameTest, Invocation) {
  Frame& f = Shared();
  // An array has no place for a "#project" key and must arrive unchanged; objects get the key
  // added, as the next request shows.
  Reply arr = Send(f.port, "POST", "/ds/p/k1", f.Auth("p-inv"), "[1,2]");
  ASSERT_EQ(arr.status, 200) << arr.body;
  EXPECT_EQ(arr.Json()["body"], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(arr.Json()["user"], "alice");
  Reply obj = Send(f.port, "POST", "/ds/p/k1", f.Auth("p-inv"), "{}");
  EXPECT_EQ(obj.Json()["body"], (nlohmann::json{{"#project", "p-inv"}}));
  // A "#project" of the caller's is replaced by the request's project.
  Reply other = Send(f.port, "POST", "/ds/p/k1", f.Auth("p-inv"), R"({"#project":"mine","a":1})");
  EXPECT_EQ(other.Json()["body"], (nlohmann::json{{"#project", "p-inv"}, {"a", 1}}));
  // The routed key is percent-decoded once more: "%2541" → "%41" → "A".
  Reply twice = Send(f.port, "POST", "/ds/p/k%2541", f.Auth(), "{}");
  EXPECT_EQ(twice.Json()["key"], "kA");
  // %25zz is routed as "%zz", and the second decoding then meets an invalid escape. The error is
  // tied to the field "key", so the envelope has a key of that name.
  Reply badkey = Send(f.port, "POST", "/ds/p/%25zz", f.Auth(), "{}");
  EXPECT_EQ(badkey.status, 400);
  EXPECT_EQ(badkey.Json()["code"], 160030001);
  EXPECT_TRUE(badkey.Json().contains("key"));
  // An empty body is an error and not the same as "{}", which the earlier request sends
  // successfully.
  Reply empty = Send(f.port, "POST", "/ds/p/k1", f.Auth(), "");
  EXPECT_EQ(empty.Json()["code"], 100020001);
  // Status, headers and body are those of the UpstreamResponse; nothing is wrapped in JSON.
  Reply raw = Send(f.port, "POST", "/ds/p/raw", f.Auth(), "{}");
  EXPECT_EQ(raw.status, 201);
  EXPECT_EQ(raw.body, "upstream bytes");
  EXPECT_EQ(raw.Header("content-type"), "text/plain");
  EXPECT_EQ(raw.Header("x-upstream"), "1");
  Reply fail = Send(f.port, "POST", "/ds/p/fail", f.Auth(), "{}");
  EXPECT_EQ(fail.status, 400);
  EXPECT_EQ(fail.Json()["code"], 160030002);
  Reply anon = Send(f.port, "POST", "/ds/p/k1", {}, "{}");
  EXPECT_EQ(anon.status, 401);
}

TEST(FrameTest, BadInputNeverCrashesOrHangs) {
  FrameSetup s;
  // Small limits let a few kilobytes cross them: the 4096-byte body exceeds 1024, and the
  // 8192-byte header further down exceeds 2048.
  s.server.body_limit = 1024;
  s.server.header_limit = 2048;
  Frame f(s);
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    int code;
  } cases[] = {
      {"malformed JSON, wrapped", "POST", "/ds/group/validate", "{\"a\":", 400, 100020001},
      {"empty body, wrapped", "POST", "/ds/group/validate", "", 400, 100020001},
      {"malformed JSON, plain", "POST", "/ds/interface", "{nope", 400, 400},
      {"empty body, plain", "POST", "/ds/interface", "", 400, 400},
      {"bad escape in the path", "GET", "/ds/group/%zz", "", 400, 400},
      {"bad escape in the query", "GET", "/ds/group/1?a=%G0", "", 400, 400},
      {"oversized body", "POST", "/ds/interface", std::string(4096, 'x'), 413, 413},
      {"nested too deep, plain", "POST", "/ds/interface", std::string(65, '[') + std::string(65, ']'), 400,
       400},
      {"nested too deep, wrapped", "POST", "/ds/group/validate", "{\"a\":" + std::string(400, '[') + "}", 400,
       100020001},
      {"nested too deep, query", "GET", "/ds/interface?query=" + std::string(100, '['), "", 400, 160020006},
  };
  for (const auto& c : cases) {
    Reply r = Send(f.port, c.method, c.target, f.Auth(), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Json()["code"], c.code) << c.name;
    // Rows whose name starts with "nested" must also name the depth limit in their answer, so
    // renaming such a row drops the check. Two of them never close their brackets, and the depth
    // must be reported even though the text is malformed as well.
    if (std::string(c.name).rfind("nested", 0) == 0) {
      EXPECT_NE(r.body.find("JSON nested deeper than 64 levels"), std::string::npos)
          << c.name << ": " << r.body;
    }
  }
  // 64 levels are still read.
  Reply deep_ok =
      Send(f.port, "POST", "/ds/interface", f.Auth(), std::string(64, '[') + std::string(64, ']'));
  EXPECT_EQ(deep_ok.status, 200) << deep_ok.body;
  // Absurd headers, garbage and header injection attempts, written raw.
  std::string huge = "GET /ds/group/1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n";
  EXPECT_NE(SendRaw(f.port, huge).find("HTTP/1.1 431"), std::string::npos);
  EXPECT_NE(SendRaw(f.port, "NONSENSE\r\n\r\n").find("HTTP/1.1 400"), std::string::npos);
  EXPECT_NE(SendRaw(f.port, "GET /ds/group/1 HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n").find("HTTP/1.1 400"),
            std::string::npos);
  // A request cut off half-way: the server waits for the rest, then the client gives up; no answer.
  SendRaw(f.port, "POST /ds/interface HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{", 300);
  // Still serving afterwards.
  EXPECT_EQ(Send(f.port, "GET", "/ds/group/ok", f.Auth()).status, 200);
}

TEST(FrameTest, BodyOfARequestWithoutAValidTokenIsNeverRead) {
  Frame& f = Shared();
  // Only the head of a 30 MB upload is sent: the refusal must come without waiting for the body.
  const std::string head =
      "POST /ds/interface HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 30000000\r\n";
  // Covers both ways to lack a valid token: no Authorization header at all, and one that does not
  // verify.
  for (const std::string& auth : {std::string(), std::string("Authorization: Bearer nonsense\r\n")}) {
    std::string out = SendRaw(f.port, head + auth + "\r\n", 3000);
    EXPECT_NE(out.find("HTTP/1.1 401"), std::string::npos) << auth << out;
    // The six digits begin both token codes, 100010001 and 100010002, so one check fits both
    // rounds.
    EXPECT_NE(out.find("100010"), std::string::npos) << out;
  }
  // A chunked body announces no total length. One whole 5-byte chunk is sent but never the closing
  // zero chunk, so a server that read the body first would still be waiting when the client gives
  // up.
  std::string chunked = SendRaw(
      f.port, "POST /ds/group HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n",
      3000);
  EXPECT_NE(chunked.find("HTTP/1.1 401"), std::string::npos) << chunked;
  // With a token the body is read and the request served as before.
  Reply ok = Send(f.port, "POST", "/ds/interface", f.Auth(), "{\"a\":1}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["a"], 1);
}

TEST(FrameTest, ConnectionsBeyondTheCapAreClosed) {
  FrameSetup s;
  s.server.max_connections = 2;
  Frame f(s);
  // Opens a connection, sends nothing, and hands the descriptor to the caller, who has to close
  // it. The idle connection takes up a slot for as long as it is open.
  auto connect_to = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(f.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  int held[2] = {connect_to(), connect_to()};
  std::string over;
  // connect() returns once the kernel has finished the handshake, which can be before the server
  // has accepted and counted the connection. The probe is therefore repeated up to 50 times until
  // it is closed without an answer.
  for (int i = 0; i < 50; ++i) {
    over = SendRaw(f.port, "GET /ds/group/1 HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
    if (over.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(over, "") << "a third connection is closed without an answer";
  // Frees both slots; the server notices the closed sockets in its own time, so the loop below
  // polls again.
  for (int fd : held) close(fd);
  std::string after;
  // The probe has no token, so 401 is the sign of being served. Connection: close keeps a
  // successful probe from occupying a slot itself.
  for (int i = 0; i < 100 && after.find("HTTP/1.1 401") == std::string::npos; ++i) {
    after = SendRaw(f.port, "GET /ds/group/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1000);
    if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(after.find("HTTP/1.1 401"), std::string::npos) << "served again once connections closed";
}

TEST(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Frame& f = Shared();
  std::string token = f.Token();
  std::string one = "GET /ds/group/k HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::string last = "GET /ds/group/k HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                     token + "\r\n\r\n";
  // All three requests are written at once, so the server must keep what follows the first one and
  // answer in turn. The last asks for the connection to be closed, which ends the reading without
  // a wait.
  std::string out = SendRaw(f.port, one + one + last);
  size_t count = 0;
  // Stepping one character past each match keeps find() from returning the same status line
  // forever.
  for (size_t pos = 0; (pos = out.find("HTTP/1.1 200", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 3u);
}

TEST(FrameTest, RateLimitWithCountOne) {
  FrameSetup s;
  s.limiter = SharedRedis();
  s.opts.rate_count = 1;
  Frame f(s);
  // A fresh project name starts with an empty counter, whatever an earlier run left in Redis.
  const std::string project = "rl-" + ds::testing::UniqueSuffix();
  Reply first = Send(f.port, "GET", "/ds/group/1", f.Auth(project));
  Reply second = Send(f.port, "GET", "/ds/group/1", f.Auth(project));
  // Removes the counter only after both requests, since deleting it between them would let the
  // second one through.
  SharedRedis()->Del(project + ":rate");
  EXPECT_EQ(first.status, 200) << first.body;
  // The limit is 1 and this request uses it up: 1 - 1 = 0 remaining. The second request then gets
  // 429 and a positive delay.
  EXPECT_EQ(first.Header("x-ratelimit-remaining"), "0");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.Json()["code"], 429);
  EXPECT_EQ(second.Header("x-ratelimit-limit"), "1");
  EXPECT_GT(std::stoi(second.Header("x-ratelimit-delay")), 0);

  // Requests without a verified token are not counted, whatever project they name: they cannot hold a
  // project at 429.
  const std::string victim = "rl-victim-" + ds::testing::UniqueSuffix();
  // Nine refused requests name the project. With a limit of 1, counting even one of them would
  // turn the call after the loop into a 429.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send(f.port, "GET", "/ds/nothing", {{"x-request-project", victim}}).status, 404);
    EXPECT_EQ(Send(f.port, "GET", "/ds/group/1", {{"x-request-project", victim}}).status, 401);
    // A token that does not verify is refused with 401 even where no route matches; without any
    // token the same path answers 404.
    EXPECT_EQ(
        Send(f.port, "GET", "/ds/nothing", {{"x-request-project", victim}, {"Authorization", "Bearer x"}})
            .status,
        401);
  }
  Reply victim_call = Send(f.port, "GET", "/ds/group/1", f.Auth(victim));
  SharedRedis()->Del(victim + ":rate");
  EXPECT_EQ(victim_call.status, 200) << victim_call.body;

  // A limiter whose Redis does not answer: 400 with code 100030006.
  FrameSetup broken;
  broken.limiter = std::make_shared<http::testing::TestRedis>("127.0.0.1:1");
  broken.opts.rate_count = 1;
  Frame fb(broken);
  Reply r = Send(fb.port, "GET", "/ds/group/1", fb.Auth());
  // When the limiter fails, the request is refused and not let through uncounted.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 100030006);
}

TEST(FrameTest, GzipAndExclusions) {
  FrameSetup s;
  // Compression is on, with one exclusion by file extension and one by path.
  s.opts.gzip = {true, {".png"}, {"/ds/dataset/field/list/skip"}};
  Frame f(s);
  HeaderList gz = Plus(f.Auth(), {{"Accept-Encoding", "gzip, deflate"}});
  // Sent without Accept-Encoding, this answer is the reference for size and content. The handler
  // does not look at the table name, so all targets below return the same rows.
  Reply plain = Send(f.port, "GET", "/ds/dataset/field/list/t1", f.Auth());
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.HasHeader("content-encoding"));
  struct Case {
    const char* target;
    bool compressed;
  } cases[] = {
      {"/ds/dataset/field/list/t1", true},
      {"/ds/dataset/field/list/t1.png", false},
      {"/ds/dataset/field/list/skip", false},
  };
  for (const auto& c : cases) {
    Reply r = Send(f.port, "GET", c.target, gz);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("content-encoding") == "gzip", c.compressed) << c.target;
    // A smaller body alone would not prove much, so the compressed one is also unpacked and
    // compared byte for byte with the reference.
    if (c.compressed) {
      EXPECT_LT(r.body.size(), plain.body.size());
      EXPECT_EQ(http::testing::Gunzip(r.body), plain.body);
    } else {
      EXPECT_EQ(r.body.size(), plain.body.size()) << c.target;
    }
  }
}

TEST(FrameTest, CorsPreflight) {
  FrameSetup s;
  s.opts.cors = {true, {"http://app.example"}, {"GET", "POST"}, {"Authorization", "x-request-project"}, true,
                 600};
  Frame f(s);
  HeaderList pre = {{"Origin", "http://app.example"}, {"Access-Control-Request-Method", "POST"}};
  Reply r = Send(f.port, "OPTIONS", "/ds/group", pre);  // no token needed for a preflight
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "http://app.example");
  // The configured lists are joined by commas without spaces.
  EXPECT_EQ(r.Header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(r.Header("access-control-allow-headers"), "Authorization,x-request-project");
  EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(r.Header("access-control-max-age"), "600");
  // An origin that is not configured is answered 403 instead of getting a 204 without the allow
  // headers.
  Reply other = Send(f.port, "OPTIONS", "/ds/group", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.status, 403);
  // The actual request, unlike the preflight, needs its token, and its answer must name the
  // allowed origin too or the browser withholds it from the page.
  Reply simple = Send(f.port, "GET", "/ds/group/1", Plus(f.Auth(), {{"Origin", "http://app.example"}}));
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.Header("access-control-allow-origin"), "http://app.example");
}

TEST(FrameTest, RuntimeFiguresAndApiDescription) {
  // The shared Frame leaves swagger at its default, so the description is not served there.
  Reply off = Send(Shared().port, "GET", "/ds/swagger/doc.json");
  EXPECT_EQ(off.status, 404);
  FrameSetup s;
  s.opts.swagger = true;
  Frame f(s);
  Reply doc = Send(f.port, "GET", "/ds/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  auto j = doc.Json();
  EXPECT_EQ(j["swagger"], "2.0");
  EXPECT_EQ(j["info"]["title"], "数据源服务");
  EXPECT_EQ(j["basePath"], "/ds");
  // Paths in the description leave out the /ds prefix, which basePath holds.
  EXPECT_TRUE(j["paths"].contains("/group/many"));
  // The route parameter :id is written as {id}, and methods are lowercase keys.
  EXPECT_TRUE(j["paths"]["/group/{id}"].contains("patch"));
  Reply page = Send(f.port, "GET", "/ds/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  // The folder typed without its slash leads to the page.
  Reply bare = Send(f.port, "GET", "/ds/swagger");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("location"), "/ds/swagger/");
  // The page must not load scripts or images from an absolute address, so that it works without
  // reaching another host.
  EXPECT_EQ(page.body.find("src=\"http"), std::string::npos);
  // Paths below /ds/pprof lead to the same figures. Thread counts come as text, which is why the
  // next check converts them.
  Reply pprof = Send(f.port, "GET", "/ds/pprof/anything", {{"Authorization", "Bearer " + f.Token()}});
  ASSERT_EQ(pprof.status, 200);
  EXPECT_GT(std::stoi(pprof.Json()["threads"].get<std::string>()), 1);
  EXPECT_EQ(pprof.Json()["server"]["workers"], 4);
  EXPECT_FALSE(pprof.HasHeader("x-trace-id"));  // outside the chain
}

TEST(FrameTest, StopFinishesRequestsInFlight) {
  // Needs its own Frame: the service is stopped here, and the blocking handler can be used only
  // once.
  auto f = std::make_unique<Frame>();
  auto interfaces = f->interfaces;
  auto pending = std::async(std::launch::async,
                            [&] { return Send(f->port, "PUT", "/ds/interface/1", f->Auth(), "{}"); });
  // Waits until the handler is running. Without this, Stop() could come before the request had
  // arrived, and nothing would be in flight.
  interfaces->entered.get_future().wait();
  // Runs on another thread because Stop() has to wait for the held request, which ends only after
  // the release below; calling it here directly would block for good.
  auto stopping = std::async(std::launch::async, [&] { f->service->Stop(); });
  // Stop() may or may not have begun by now; the request must be answered in full in either case.
  interfaces->release.set_value();
  Reply r = pending.get();
  stopping.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["finished"], true);
}

TEST(RoutesTest, WholeRouteTableRegisters) {
  Router r;
  // Registering needs no working areas: a default ApiHandlers is enough to build and search the
  // table without a server.
  RegisterRoutes(r, ApiHandlers{}, "pw");
  // An exact count, to be changed together with the table whenever a route is added or removed.
  EXPECT_EQ(r.routes().size(), 37u);
  Router::Match m;
  ASSERT_TRUE(r.Find("DELETE", "/ds/interface/many", &m));
  // "many" must match the literal pattern and not be taken for an id.
  EXPECT_EQ(m.info->pattern, "/ds/interface/many");
  ASSERT_TRUE(r.Find("PATCH", "/ds/dataset/field/custom/t/f", &m));
  // The two parameters are the last segments, "t" and "f"; "custom" is part of the pattern.
  EXPECT_EQ(m.params.size(), 2u);
}

// The inline checks of the two reads by id ask their area with the request's project and id; every
// other route keeps its handler on the worker pool.
TEST(RoutesTest, ReadsByIdAskTheirAreaWhetherTheyAnswerFromMemory) {
  // Says yes for exactly one pair of project and id, so a check that passed on the wrong project
  // or id would show up in the cases below.
  struct Warm : GroupApi {
    bool GetAnswersFromMemory(const Context& ctx) const override {
      return ProjectOf(ctx) == "p-warm" && ctx.Param("id") == "g1";
    }
  };
  // Looks at the id alone, which is why the interface rows leave the project empty.
  struct WarmInterfaces : InterfaceApi {
    bool GetAnswersFromMemory(const Context& ctx) const override { return ctx.Param("id") == "i1"; }
  };
  ApiHandlers handlers;
  handlers.group = std::make_shared<Warm>();
  handlers.interface = std::make_shared<WarmInterfaces>();
  Router r;
  RegisterRoutes(r, handlers, "pw");

  struct Case {
    std::string method, path, project;
    // has_check tells whether the route carries an inline check at all, inline_ok what that check
    // answers. Rows without a check have no answer, so their inline_ok is not looked at.
    bool has_check, inline_ok;
  };
  for (const auto& c :
       {Case{"GET", "/ds/group/g1", "p-warm", true, true}, Case{"GET", "/ds/group/g1", "p-cold", true, false},
        Case{"GET", "/ds/group/g2", "p-warm", true, false}, Case{"GET", "/ds/interface/i1", "", true, true},
        Case{"GET", "/ds/interface/i2", "", true, false},
        Case{"PATCH", "/ds/group/g1", "p-warm", false, false},
        Case{"GET", "/ds/group", "p-warm", false, false}}) {
    Router::Match m;
    ASSERT_TRUE(r.Find(c.method, c.path, &m)) << c.path;
    ASSERT_EQ(m.inline_if != nullptr, c.has_check) << c.method << " " << c.path;
    // Routes without a check carry a null pointer, which must not be called.
    if (!m.inline_if) continue;
    // Built by hand with just what the checks read: the project header and the parameters from the
    // match. Without ctx.params, Param("id") would not find the id.
    Context ctx;
    ctx.req.headers.Set("x-request-project", c.project);
    ctx.params = m.params;
    EXPECT_EQ((*m.inline_if)(ctx), c.inline_ok) << c.path << " " << c.project;
  }

  // Areas that do not say are never inline.
  Router defaults;
  RegisterRoutes(defaults, ApiHandlers{}, "pw");
  Router::Match m;
  ASSERT_TRUE(defaults.Find("GET", "/ds/group/g1", &m));
  // The route still has its check when the areas are defaults; it is the check's answer that has
  // to be false.
  ASSERT_NE(m.inline_if, nullptr);
  Context ctx;
  ctx.params = m.params;
  EXPECT_FALSE((*m.inline_if)(ctx));
}

}  // namespace
}  // namespace ds::api
