// The pure parts of the gRPC frame: the apostrophe rewrite of results, the error replies of
// UnaryError, the peer address and the message limit.
#include "rpc/frame.h"

#include <gtest/gtest.h>

#include "auth/token_service.h"
#include "common/errors.h"
#include "rpc/call.h"
#include "rpc/server.h"

// After the service's headers: gRPC's bring lock-annotation macros of the same names.
#include <grpcpp/server_context.h>
#include <grpcpp/test/server_context_test_spouse.h>

namespace {

using ds::rpc::UnescapeApostrophes;

// Exercises the layer between a gRPC call and the provider that answers it, first through its free
// functions and then through a whole Frame. The ConvertError tests share a small message catalogue
// and check which code, info and detail an error yields. The FrameTest tests build a new Frame for
// each call on a server context filled by hand, with no network. There the token and project are
// checked before the provider runs, and the provider's result, error or exception then becomes a
// reply or a gRPC status. Whether catalogues were given decides between the two for a provider's
// error.
struct ApostropheCase {
  const char* in;
  const char* out;
};

// The run of backslashes before u0027 decides. Two are an escaped backslash, so the text stays; of
// three, the first two pair up and the third starts a real escape, which gives two backslashes and
// an apostrophe.
TEST(UnescapeApostrophesTest, ReplacesRealEscapesOnly) {
  const ApostropheCase cases[] = {
      {R"({"name":"it\u0027s"})", R"({"name":"it's"})"},
      {R"(["\u0027\u0027"])", R"(["''"])"},
      // An escaped backslash followed by "u0027" is text, not an escape: kept, so the JSON stays valid.
      {R"({"name":"a\\u0027b"})", R"({"name":"a\\u0027b"})"},
      {R"({"name":"a\\\u0027b"})", R"({"name":"a\\'b"})"},
      {R"({"plain":"no escapes"})", R"({"plain":"no escapes"})"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnescapeApostrophes(c.in), c.out) << c.in;
    // Whatever was valid JSON stays valid and means the same.
    if (*c.in) {
      // The empty string is left out because it is not JSON and parsing it would throw.
      EXPECT_EQ(nlohmann::json::parse(UnescapeApostrophes(c.in)), nlohmann::json::parse(c.in)) << c.in;
    }
  }
}

class ConvertErrorTest : public ::testing::Test {
 protected:
  // The empty "zh" text of 160070007 is there for the fallback to the error's message, and
  // {{.Name}} in "en" for filling in the error's data.
  ds::i18n::Messages messages_{
      ds::i18n::Messages::Bundles{{"zh", {{"160010016", "查询参数错误"}, {"160070007", ""}}},
                                  {"en", {{"160010016", "bad query {{.Name}}"}}}},
      {"en", "zh"}};
};

TEST_F(ConvertErrorTest, LocalisesByExactCatalogueAndFallsBackToCode400) {
  // The message is empty on purpose, so a reply that finds no catalogue text has to fall back to
  // the cause.
  const ds::Error wrapped = ds::Error::Wrap(ds::Error::Plain("unexpected end of input"), 400, 160010016,
                                            {{"Name", "q"}}, "", "query");
  struct Case {
    const char* lang;
    int code;
    const char* info;
  } cases[] = {
      {"zh", 160010016, "查询参数错误"},
      {"en", 160010016, "bad query q"},
      // No catalogue of exactly that name: code 400 and the message (here the cause, the message being
      // empty).
      {"fr", 400, "unexpected end of input"},
      {"EN", 400, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = ds::rpc::ConvertError(wrapped, c.lang, messages_, {});
    EXPECT_EQ(r.code, c.code) << c.lang;
    EXPECT_EQ(r.info, c.info) << c.lang;
    // The detail is the cause's text in every row, whatever the language did to code and info.
    EXPECT_EQ(r.detail, "unexpected end of input") << c.lang;
  }
}

TEST_F(ConvertErrorTest, PlainErrorsUseTheBadRequestTemplateAndEmptyTextsTheMessage) {
  auto plain = ds::rpc::ConvertError(ds::Error::Plain("boom"), "zh", messages_, {});
  EXPECT_EQ(plain.code, 400);
  EXPECT_EQ(plain.info, "boom");
  EXPECT_EQ(plain.detail, "boom");

  // An empty catalogue text gives the response error's message.
  auto preview = ds::rpc::ConvertError(
      ds::Error::Wrap(ds::Error::Plain("syntax error"), 400, 160070007, {}, "预览参数解析错误"), "zh",
      messages_, {});
  EXPECT_EQ(preview.code, 160070007);
  EXPECT_EQ(preview.info, "预览参数解析错误");
  EXPECT_EQ(preview.detail, "syntax error");

  // The shared predefined errors are not changed by the conversion.
  const ds::Error shared = ds::errors::NotFound();
  (void)ds::rpc::ConvertError(shared, "fr", messages_, {});
  // The "fr" conversion answers code 400, so if it wrote into the shared error, that would show
  // here and in every later use of it.
  EXPECT_EQ(shared.AsResponse()->message, "资源不存在");
  EXPECT_EQ(shared.AsResponse()->code, ds::errors::kCodeNotFound);
}

TEST(PeerAddressTest, KeepsTheAddressAlone) {
  EXPECT_EQ(ds::rpc::PeerAddress("ipv4:127.0.0.1:50123"), "127.0.0.1");
  EXPECT_EQ(ds::rpc::PeerAddress("ipv6:[::1]:50123"), "::1");
  // A Unix socket peer has no port to cut off and is kept whole.
  EXPECT_EQ(ds::rpc::PeerAddress("unix:/tmp/s.sock"), "unix:/tmp/s.sock");
}

TEST(MessageLimitTest, MebibytesWithTheDefaultAndABound) {
  EXPECT_EQ(ds::rpc::MessageLimitBytes(0), 4 << 20);
  EXPECT_EQ(ds::rpc::MessageLimitBytes(-3), 4 << 20);
  EXPECT_EQ(ds::rpc::MessageLimitBytes(100), 104857600);
  EXPECT_EQ(ds::rpc::MessageLimitBytes(4), 4 << 20);
  // 1 << 20 MiB is 2 to the power of 40 bytes, which does not fit an int, so the limit stops at
  // INT_MAX.
  EXPECT_EQ(ds::rpc::MessageLimitBytes(1 << 20), INT_MAX);
}

}  // namespace

// The frame itself, on a server context that carries only metadata.
namespace {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests issue tokens with the service that the frame checks them with, so the signatures
    // match.
    tokens_ =
        std::make_shared<ds::auth::TokenService>(ds::auth::TokenSettings{"HS512", key_, 3600, ""}, nullptr);
  }
  std::string Token(const std::string& project, const std::string& type) {
    auto t = tokens_->Issue("u-frame", project, type);
    EXPECT_TRUE(t.ok());
    return t->access_token;
  }
  // Runs `provider` through a frame for a call with `metadata`.
  grpc::Status Run(const std::vector<std::pair<std::string, std::string>>& metadata,
                   const std::function<ds::Result<::api::Response>(ds::rpc::Call&)>& provider,
                   ::api::Response* out, std::shared_ptr<const ds::i18n::Messages> messages = nullptr) {
    ds::rpc::FrameDeps deps;
    deps.tokens = tokens_;
    deps.messages = std::move(messages);
    ds::rpc::Frame frame(deps, ds::rpc::FrameOptions{0, "root-user", 0});
    grpc::ServerContext sc;
    // A ServerContext normally gets its metadata from a real call; the test spouse puts it in by
    // hand, and must do so before the frame reads it.
    grpc::testing::ServerContextTestSpouse spouse(&sc);
    for (const auto& [k, v] : metadata) spouse.AddClientMetadata(k, v);
    return frame.Unary<::api::Response>(&sc, "/dataService.DataGroupService/Get", out, provider);
  }

  const std::string key_ = "frame-test-signing-key-0123456789abcdef";
  std::shared_ptr<ds::auth::TokenService> tokens_;
};

TEST_F(FrameTest, SpmTokensReachTheProviderAsAProjectTokenOfTheCallsProject) {
  ds::rpc::Metadata seen;
  ::api::Response out;
  auto st = Run(
      {{"authorization", Token("", "spm")},
       {"x-request-project", "p1"},
       {"x-extra", "dropped"},
       {"lang", "en"}},
      [&](ds::rpc::Call& call) -> ds::Result<::api::Response> {
        // Copied out, because the assertions run after the provider has returned.
        seen = call.metadata;
        EXPECT_EQ(ds::rpc::FirstValue(call.received, "lang"), "en") << "the call as received is kept";
        ::api::Response r;
        r.set_status(true);
        return r;
      },
      &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Only the project and the exchanged token are left; "x-extra" and "lang" are gone from what the
  // provider sees.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(ds::rpc::FirstValue(seen, "x-request-project"), "p1");
  auto claims = tokens_->Parse(ds::rpc::FirstValue(seen, "authorization"));
  ASSERT_TRUE(claims.ok()) << "a bare, valid token";
  EXPECT_EQ(claims->token_type, "project");
  EXPECT_EQ(claims->project_id, "p1");
  // The user is the one from FrameOptions, not the "u-frame" that the caller's token was issued
  // for.
  EXPECT_EQ(claims->user_id, "root-user");
}

TEST_F(FrameTest, FailuresBeforeTheProviderEndTheCall) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> metadata;
    const char* message;
  };
  const Case cases[] = {
      {"no token", {{"x-request-project", "p1"}}, "元数据中无Token认证信息"},
      {"mismatch",
       {{"authorization", Token("p2", "project")}, {"x-request-project", "p1"}},
       "元数据中项目id与认证中项目id不一致"},
      {"no project", {{"authorization", Token("p1", "project")}}, "元数据中无项目id信息"},
      {"unknown type",
       {{"authorization", Token("p1", "tenant")}, {"x-request-project", "p1"}},
       "未知token类型"},
  };
  for (const auto& c : cases) {
    // Shows that the provider was not entered; the status alone could also come from a provider
    // that ran and failed.
    bool called = false;
    ::api::Response out;
    auto st = Run(
        c.metadata,
        [&](ds::rpc::Call&) -> ds::Result<::api::Response> {
          called = true;
          return ::api::Response();
        },
        &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.what;
    EXPECT_EQ(st.error_message(), c.message) << c.what;
    EXPECT_FALSE(called) << c.what;
  }
}

TEST_F(FrameTest, ProviderFailuresAndFaults) {
  const std::vector<std::pair<std::string, std::string>> md = {{"authorization", Token("p1", "project")},
                                                               {"x-request-project", "p1"}};
  auto fails = [](ds::rpc::Call&) -> ds::Result<::api::Response> {
    return ds::Error::New400(160010016, "查询参数错误");
  };
  ::api::Response out;
  // Without catalogues: a gRPC error with the error's text.
  auto st = Run(md, fails, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "查询参数错误");
  // With catalogues: a reply.
  auto messages = std::make_shared<const ds::i18n::Messages>(
      ds::i18n::Messages::Bundles{{"zh", {{"160010016", "查询参数解析错误"}}}},
      std::vector<std::string>{"zh"});
  // Puts an old value into the reply, so the empty result checked below proves that an error reply
  // clears it.
  out.set_result("stale");
  st = Run(md, fails, &out, messages);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(out.status());
  EXPECT_EQ(out.code(), 160010016);
  EXPECT_EQ(out.info(), "查询参数解析错误");
  // Info carries the catalogue's text while detail keeps the error's own, which is why the two
  // differ here.
  EXPECT_EQ(out.detail(), "查询参数错误");
  EXPECT_TRUE(out.result().empty());
  // Successful results are rewritten (\u0027) only where error replies are made.
  auto apostrophe = [](ds::rpc::Call&) -> ds::Result<::api::Response> {
    ::api::Response r;
    r.set_status(true);
    r.set_result(R"({"n":"it\u0027s"})");
    return r;
  };
  ASSERT_TRUE(Run(md, apostrophe, &out, messages).ok());
  EXPECT_EQ(out.result(), R"({"n":"it's"})");
  // An exception is a fault: INTERNAL, whatever its text.
  st = Run(
      md, [](ds::rpc::Call&) -> ds::Result<::api::Response> { throw std::runtime_error("secret detail"); },
      &out, messages);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The client gets a fixed text, so what the exception says does not leave the server.
  EXPECT_EQ(st.error_message(), "unknown request error");
}

}  // namespace
