// The frame on its own, without sockets or the service's route table: routes come from the owner's
// registrar, handlers return their answer as a value, and the frame writes replies and errors.
#include "http/engine.h"

#include <gtest/gtest.h>

#include "http/envelope.h"

namespace ds::http {
namespace {

// Calls Engine::Handle directly on a hand-built Context, so a request needs no socket. The
// registrar passed to the engine adds five routes under /x, one for each form of answer: JSON with
// an extra header, raw text, empty, an error tied to a field, and a plain error.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    // The second argument is the revocation store. With none given, the tests need no Redis
    // server.
    tokens_ = std::make_shared<auth::TokenService>(auth::TokenSettings{"HS512", "engine-test-key", 3600, ""},
                                                   nullptr);
    EngineDeps deps{tokens_, nullptr, nullptr, nullptr};
    engine_ = std::make_unique<Engine>(EngineOptions{}, deps, [](Router& router) {
      RouteGroup g(router, "/x", "x");
      g.Add("GET", "/json/:id", "json", Respond([](Context& ctx) -> Answer {
              return Reply::Json(nlohmann::json{{"id", ctx.Param("id")}}).WithHeader("Count", "3");
            }));
      g.Add("GET", "/raw", "raw",
            Respond([](Context&) -> Answer { return Reply::Raw("text/plain", "hi", 201); }));
      g.Add("GET", "/empty", "empty", Respond([](Context&) -> Answer { return Reply::Empty(204); }));
      g.Add("GET", "/field", "field", Respond([](Context&) -> Answer {
              return Error::NewWithField(400, 42, "name", nlohmann::json::object(), "bad name");
            }));
      g.Add("GET", "/plain", "plain",
            Respond([](Context&) -> Answer { return Error::Plain("plain failure"); }));
    });
  }

  Response Get(const std::string& target) {
    Context ctx;
    ctx.req.method = "GET";
    ctx.req.target = target;
    // The token comes from the same service the engine checks with, so requests get past the token
    // check and reach the route, or the 404 for /x/none.
    ctx.req.headers.Add("Authorization", "Bearer " + tokens_->Issue("u", "default", "project")->access_token);
    engine_->Handle(ctx);
    // The response is taken as soon as Handle returns, so this helper suits handlers that answer
    // within the call.
    return std::move(ctx.res);
  }

  std::shared_ptr<auth::TokenService> tokens_;
  std::unique_ptr<Engine> engine_;
};

// The /x/json row shows that a path parameter is percent-decoded before the handler sees it. The
// two error rows differ in form: /x/field has HTTP status 400 but code 42 in its body, and its
// field name becomes a key; /x/plain repeats 400 as the code and has an empty "field".
TEST_F(EngineTest, RepliesAreWrittenByTheFrame) {
  struct Case {
    const char* target;
    int status;
    const char* content_type;  // nullptr: no Content-Type header
    const char* body;
  } cases[] = {
      {"/x/json/a%20b", 200, kJsonContentType, R"({"id":"a b"})"},
      {"/x/raw", 201, "text/plain", "hi"},
      {"/x/empty", 204, nullptr, ""},
      {"/x/field", 400, kJsonContentType,
       R"({"code":42,"message":"bad name","detail":"bad name","name":"bad name"})"},
      {"/x/plain", 400, kJsonContentType,
       R"({"code":400,"message":"plain failure","field":"","detail":"plain failure"})"},
      {"/x/none", 404, kJsonContentType, nullptr},
  };
  for (const auto& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_TRUE(r.written) << c.target;
    if (c.content_type) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type) << c.target;
    } else {
      EXPECT_FALSE(r.headers.Has("Content-Type")) << c.target;
    }
    // A null body means the text is not compared; the 404 row checks just the status and content
    // type.
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // Extra header fields of a reply come before the body's own (the order a direct write gives).
  Response r = Get("/x/json/1");
  ASSERT_GE(r.headers.fields().size(), 2u);
  EXPECT_EQ(r.headers.Get("Count"), "3");
  // Both indexes start at 0, so a missing Content-Type leaves type at 0 and fails the comparison
  // below. A missing Count is caught by the check above.
  size_t count = 0, type = 0;
  for (size_t i = 0; i < r.headers.fields().size(); ++i) {
    if (r.headers.fields()[i].name == "Count") count = i;
    if (r.headers.fields()[i].name == "Content-Type") type = i;
  }
  EXPECT_LT(count, type);
}

TEST_F(EngineTest, TheFrameHasNoRouteOfItsOwn) {
  Engine bare(EngineOptions{}, EngineDeps{tokens_, nullptr, nullptr, nullptr}, nullptr);
  EXPECT_TRUE(bare.router().routes().empty());
  EXPECT_EQ(engine_->router().routes().size(), 5u);
}

}  // namespace
}  // namespace ds::http
