// The pure parts of the gRPC frame: the apostrophe rewrite of results, the error replies of
// UnaryError, the peer address and the message limit.
#include "rpc/frame.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "rpc/call.h"
#include "rpc/server.h"

namespace {

using ds::rpc::UnescapeApostrophes;

struct ApostropheCase {
  const char* in;
  const char* out;
};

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
      EXPECT_EQ(nlohmann::json::parse(UnescapeApostrophes(c.in)), nlohmann::json::parse(c.in)) << c.in;
    }
  }
}

class ConvertErrorTest : public ::testing::Test {
 protected:
  ds::i18n::Messages messages_{
      ds::i18n::Messages::Bundles{{"zh", {{"160010016", "查询参数错误"}, {"160070007", ""}}},
                                  {"en", {{"160010016", "bad query {{.Name}}"}}}},
      {"en", "zh"}};
};

TEST_F(ConvertErrorTest, LocalisesByExactCatalogueAndFallsBackToCode400) {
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
  EXPECT_EQ(shared.AsResponse()->message, "资源不存在");
  EXPECT_EQ(shared.AsResponse()->code, ds::errors::kCodeNotFound);
}

TEST(PeerAddressTest, KeepsTheAddressAlone) {
  EXPECT_EQ(ds::rpc::PeerAddress("ipv4:127.0.0.1:50123"), "127.0.0.1");
  EXPECT_EQ(ds::rpc::PeerAddress("ipv6:[::1]:50123"), "::1");
  EXPECT_EQ(ds::rpc::PeerAddress("unix:/tmp/s.sock"), "unix:/tmp/s.sock");
}

TEST(MessageLimitTest, MebibytesWithTheDefaultAndABound) {
  EXPECT_EQ(ds::rpc::MessageLimitBytes(0), 104857600);
  EXPECT_EQ(ds::rpc::MessageLimitBytes(-3), 104857600);
  EXPECT_EQ(ds::rpc::MessageLimitBytes(4), 4 << 20);
  EXPECT_EQ(ds::rpc::MessageLimitBytes(1 << 20), INT_MAX);
}

}  // namespace
