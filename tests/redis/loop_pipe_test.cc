// The event loop's pipelined Redis connection and the rate limiter's loop form, on the local Redis.
#include "redis/loop_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "redis/client.h"
#include "redis/gcra_limiter.h"
#include "support/test_env.h"

namespace ds::redis {
namespace {

namespace asio = boost::asio;

// Runs the loop until `done` holds (or a few seconds pass): other work on it (a pending accept, a
// connection's read) would keep run_for going to its end.
template <class Done>
void RunUntil(asio::io_context& loop, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  loop.restart();
  while (!done() && std::chrono::steady_clock::now() < give_up)
    loop.run_one_for(std::chrono::milliseconds(100));
}

PipeSettings Local() {
  PipeSettings s;
  s.addr = ds::testing::RedisAddr();
  return s;
}

TEST(LoopPipeTest, PipelinedRepliesComeBackInOrder) {
  asio::io_context loop;
  LoopPipe& pipe = LoopPipeFor(loop, Local());
  const std::string key = "loop-pipe-order-" + ds::testing::UniqueSuffix();
  std::vector<int64_t> seen;
  // Sent in one burst, before the connection exists: they go out together and are answered in order.
  for (int i = 0; i < 200; ++i) {
    pipe.Send({"INCR", key}, [&](Result<Reply> r) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      seen.push_back(r->integer);
    });
  }
  bool deleted = false;
  pipe.Send({"DEL", key}, [&](Result<Reply>) { deleted = true; });
  RunUntil(loop, [&] { return deleted; });
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i + 1);
  // The same pipe is found again for the loop.
  EXPECT_EQ(&LoopPipeFor(loop, Local()), &pipe);
}

TEST(LoopPipeTest, FailuresFailEveryWaitingCommandThenBackOff) {
  asio::io_context loop;
  // A server that accepts and never answers.
  asio::ip::tcp::acceptor silent(loop, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket held(loop);
  silent.async_accept(held, [](const boost::system::error_code&) {});
  struct Case {
    const char* name;
    PipeSettings settings;
    const char* error_part;
  };
  PipeSettings refused{"127.0.0.1:1"};
  PipeSettings mute{"127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
  mute.read_timeout = std::chrono::milliseconds(200);
  PipeSettings bad_auth = Local();
  bad_auth.password = "not-the-password";  // the local server has none: AUTH is refused
  const Case cases[] = {
      {"refused", refused, "dial"},
      {"silent", mute, "i/o timeout"},
      {"auth", bad_auth, "AUTH"},
  };
  for (const auto& c : cases) {
    LoopPipe& pipe = LoopPipeFor(loop, c.settings);
    std::vector<std::string> errors;
    for (int i = 0; i < 3; ++i) {
      pipe.Send({"PING"}, [&](Result<Reply> r) { errors.push_back(r.ok() ? "ok" : r.error().Text()); });
    }
    RunUntil(loop, [&] { return errors.size() == 3; });
    ASSERT_EQ(errors.size(), 3u) << c.name;
    for (const auto& e : errors) EXPECT_NE(e.find(c.error_part), std::string::npos) << c.name << ": " << e;
    // Within the back-off a new command fails at once, without dialling again.
    bool failed_at_once = false;
    pipe.Send({"PING"}, [&](Result<Reply> r) { failed_at_once = !r.ok(); });
    EXPECT_TRUE(failed_at_once) << c.name;
  }
}

TEST(LoopPipeTest, RateLimitOnTheLoopSharesTheCountWithTheBlockingForm) {
  auto ring = std::make_shared<Ring>(RingOptions{{ds::testing::RedisAddr()}});
  GcraLimiter limiter(ring);
  asio::io_context loop;
  const LoopRef ref{&loop, 0, 424242};
  const std::string key = "loop-gcra-" + ds::testing::UniqueSuffix();
  auto allow_on_loop = [&](const std::string& k) {
    std::optional<Result<RateLimitResult>> out;
    bool done = false;
    limiter.AllowAsync(ref, k, 2, [&](std::optional<Result<RateLimitResult>> r) {
      out = std::move(r);
      done = true;
    });
    RunUntil(loop, [&] { return done; });
    return out;
  };
  auto first = allow_on_loop(key);
  ASSERT_TRUE(first && first->ok());
  EXPECT_TRUE((*first)->allowed);
  EXPECT_EQ((*first)->remaining, 1);
  auto second = limiter.Allow(key, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->remaining, 0);
  auto third = allow_on_loop(key);
  ASSERT_TRUE(third && third->ok());
  EXPECT_FALSE((*third)->allowed);
  EXPECT_GT((*third)->retry_after.count(), 0);

  // After the server forgets its scripts the loop form sends the script's text once more.
  auto client = NewClient(ClientOptions{"", {ds::testing::RedisAddr()}}).value();
  ASSERT_TRUE(client->Do({"SCRIPT", "FLUSH"}).ok());
  auto after_flush = allow_on_loop(key + "-2");
  ASSERT_TRUE(after_flush && after_flush->ok());
  EXPECT_TRUE((*after_flush)->allowed);
  client->Do({"DEL", key, key + "-2"});
}

}  // namespace
}  // namespace ds::redis
