// Where requests run: the token check and the rate limit answered on the connection's event loop over
// its own Redis connections (the blocking clients are then never asked), the fall-back to the blocking
// path when the loop cannot decide, and handlers that may block kept off the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/engine.h"
#include "http/envelope.h"
#include "http/test_client.h"
#include "redis/client.h"
#include "redis/gcra_limiter.h"
#include "redis/loop_pipe.h"
#include "support/test_env.h"

namespace ds::http {
namespace {

using testing::HeaderList;
using testing::Send;

constexpr char kKey[] = "loop-checks-test-signing-key-0123456789";

// The revocation store and the rate limiter over one Redis server, each with its event-loop form, and
// counts of the calls that took the blocking form.
class LoopRedis final : public auth::RevocationStore, public RateLimiter {
 public:
  explicit LoopRedis(const std::string& addr)
      : ring_(std::make_shared<redis::Ring>(redis::RingOptions{{addr}})),
        limiter_(ring_),
        pipes_(std::vector<redis::PipeSettings>{redis::PipeSettings{addr}}) {
    redis::ClientOptions o;
    o.addrs = {addr};
    o.dial_timeout = std::chrono::milliseconds(500);
    client_ = redis::NewClient(o).value();  // lazy: a server that is down fails the calls
  }

  Result<bool> Exists(const std::string& key) override {
    ++blocking_exists;
    return client_->Exists(key);
  }
  void ExistsAsync(const LoopRef& loop, const std::string& key,
                   auth::RevocationStore::AsyncDone done) override {
    redis::LoopPipe* pipe = pipes_.For(loop, 0);
    if (pipe == nullptr) return done(std::nullopt);
    pipe->Send({"EXISTS", key}, [done](Result<redis::Reply> r) {
      if (!r.ok() || !r->IsInteger()) return done(std::nullopt);
      done(Result<bool>(r->integer > 0));
    });
  }
  Result<RateDecision> Allow(const std::string& key, const RateLimit& limit) override {
    ++blocking_allow;
    DS_ASSIGN_OR_RETURN(auto r, limiter_.Allow(key, limit.rate));
    return RateDecision{r.allowed, r.remaining, r.retry_after, r.reset_after};
  }
  void AllowAsync(const LoopRef& loop, const std::string& key, const RateLimit& limit,
                  RateLimiter::AsyncDone done) override {
    limiter_.AllowAsync(loop, key, limit.rate, [done](std::optional<Result<redis::RateLimitResult>> r) {
      if (!r) return done(std::nullopt);
      if (!r->ok()) return done(Result<RateDecision>(r->error()));
      const auto& v = **r;
      done(Result<RateDecision>(RateDecision{v.allowed, v.remaining, v.retry_after, v.reset_after}));
    });
  }

  redis::Client& client() { return *client_; }
  std::atomic<int> blocking_exists{0};
  std::atomic<int> blocking_allow{0};

 private:
  std::shared_ptr<redis::Ring> ring_;
  redis::GcraLimiter limiter_;
  redis::PipeDirectory pipes_;
  std::unique_ptr<redis::Client> client_;
};

struct FrameSetup {
  std::string redis = ds::testing::RedisAddr();
  int64_t rate_count = 0;  // 0: no rate limit
  int io_threads = 1;
  std::function<void(Router&)> routes;
};

class Frame {
 public:
  explicit Frame(FrameSetup s) : redis(std::make_shared<LoopRedis>(s.redis)) {
    prefix = "loop-checks-revoked-" + ds::testing::UniqueSuffix() + ":";
    tokens = std::make_shared<auth::TokenService>(auth::TokenSettings{"HS512", kKey, 3600, prefix}, redis);
    EngineOptions eo;
    eo.rate_count = s.rate_count;
    EngineDeps deps{tokens, nullptr, s.rate_count > 0 ? redis : nullptr, nullptr};
    ServerOptions so;
    so.host = "127.0.0.1";
    so.io_threads = s.io_threads;
    so.workers = 4;
    service = std::make_unique<HttpService>(so, eo, deps, s.routes);
    port = service->Start().value();
  }
  ~Frame() { service->Stop(); }
  HeaderList Auth(const std::string& project) {
    return {{"Authorization", "Bearer " + Token(project)}, {"x-request-project", project}};
  }
  std::string Token(const std::string& project) {
    return tokens->Issue("u", project, "project")->access_token;
  }

  std::shared_ptr<LoopRedis> redis;
  std::string prefix;
  std::shared_ptr<auth::TokenService> tokens;
  std::unique_ptr<HttpService> service;
  int port = 0;
};

void OneRoute(Router& r) {
  RouteGroup g(r, "/ds/group", "group");
  g.Add("GET", "/:id", "one", Respond([](Context& ctx) -> Answer {
          return http::Reply::Json(nlohmann::json{{"id", ctx.Param("id")}});
        }),
        {}, AlwaysInline());
}

TEST(LoopChecksTest, TokenAndRateLimitAreDecidedOnTheLoop) {
  FrameSetup s;
  s.rate_count = 3;
  s.routes = OneRoute;
  Frame f(s);
  const std::string project = "loop-rl-" + ds::testing::UniqueSuffix();
  std::vector<testing::Reply> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(Send(f.port, "GET", "/ds/group/7", f.Auth(project)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(replies[i].status, 200) << replies[i].body;
    EXPECT_EQ(replies[i].Header("x-ratelimit-remaining"), std::to_string(2 - i));
  }
  EXPECT_EQ(replies[3].status, 429);
  EXPECT_EQ(replies[3].Header("x-ratelimit-limit"), "3");

  // A revoked token is refused, with or without a body (the body is then never read).
  const std::string revoked = f.Token(project + "-r");
  ASSERT_TRUE(f.redis->client().Do({"SET", f.prefix + revoked, "1", "EX", "60"}).ok());
  const HeaderList auth = {{"Authorization", "Bearer " + revoked}, {"x-request-project", project + "-r"}};
  EXPECT_EQ(Send(f.port, "GET", "/ds/group/7", auth).status, 401);
  EXPECT_EQ(Send(f.port, "POST", "/ds/group/7", auth, std::string(1000, 'x')).status, 401);

  EXPECT_EQ(f.redis->blocking_exists, 0);
  EXPECT_EQ(f.redis->blocking_allow, 0);
  (void)f.redis->client().Do({"DEL", project + ":rate", f.prefix + revoked});
}

TEST(LoopChecksTest, ALoopThatCannotDecideLeavesItToTheBlockingPath) {
  // Nothing listens on port 1: the loop's connection fails and the chain asks the blocking clients on a
  // worker, whose failure is the answer ("rate limit store" for the limiter, the token store's error).
  FrameSetup s;
  s.redis = "127.0.0.1:1";
  s.rate_count = 5;
  s.routes = OneRoute;
  Frame f(s);
  for (int i = 0; i < 2; ++i) {
    testing::Reply r = Send(f.port, "GET", "/ds/group/1", f.Auth("loop-down"));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.Json()["code"], 100010003) << r.body;
  }
  EXPECT_EQ(f.redis->blocking_exists, 2);
}

TEST(LoopChecksTest, HandlersThatMayBlockLeaveTheLoopFree) {
  // One loop: a handler waiting on the worker pool must not hold up another connection's inline request.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slow_started{false};
  std::thread::id inline_thread, worker_thread;
  FrameSetup s;
  s.routes = [&](Router& r) {
    RouteGroup g(r, "/ds/group", "group");
    g.Add("GET", "/slow", "slow", Respond([&](Context&) -> Answer {
            worker_thread = std::this_thread::get_id();
            slow_started = true;
            released.wait();
            return http::Reply::Json(nlohmann::json{{"slow", true}});
          }));
    g.Add("GET", "/fast/:id", "fast", Respond([&](Context& ctx) -> Answer {
            inline_thread = std::this_thread::get_id();
            return http::Reply::Json(nlohmann::json{{"id", ctx.Param("id")}});
          }),
          {}, [](const Context& ctx) { return ctx.Param("id") != "cold"; });
  };
  Frame f(s);
  auto slow =
      std::async(std::launch::async, [&] { return Send(f.port, "GET", "/ds/group/slow", f.Auth("p")); });
  while (!slow_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  testing::Reply fast = Send(f.port, "GET", "/ds/group/fast/1", f.Auth("p"));
  EXPECT_EQ(fast.status, 200) << fast.body;
  const auto loop_thread = inline_thread;
  // The route's check sends "cold" to a worker too.
  testing::Reply cold = Send(f.port, "GET", "/ds/group/fast/cold", f.Auth("p"));
  EXPECT_EQ(cold.status, 200);
  EXPECT_NE(inline_thread, loop_thread);
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_NE(worker_thread, loop_thread);
}

}  // namespace
}  // namespace ds::http
