// The channel subscriber against the real Redis: messages arrive in order, a connection killed by the
// server is noticed (subscription lost) and dialled again (subscription back), and Stop() ends a
// subscriber that waits on a quiet channel.
#include "redis/subscriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "redis/client.h"
#include "support/test_env.h"

namespace ds::redis {
namespace {

using namespace std::chrono_literals;

struct Heard {
  Mutex mu;
  std::vector<std::string> messages GUARDED_BY(mu);
  std::vector<bool> states GUARDED_BY(mu);
  template <class F>
  bool Await(F done) {
    for (int i = 0; i < 500; ++i) {
      {
        MutexLock l(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(SubscriberTest, HearsMessagesAndComesBackAfterALostConnection) {
  const std::string channel = "ds-test-sub-" + testing::UniqueSuffix();
  Heard h;
  Subscriber sub(
      {.addrs = {testing::RedisAddr()}, .channel = channel, .retry = 50ms},
      [&](std::string_view m) {
        MutexLock l(h.mu);
        h.messages.emplace_back(m);
      },
      [&](bool subscribed) {
        MutexLock l(h.mu);
        h.states.push_back(subscribed);
      });
  ASSERT_TRUE(h.Await([&]() NO_THREAD_SAFETY_ANALYSIS { return h.states.size() == 1; }));
  ClientOptions o;
  o.addrs = {testing::RedisAddr()};
  auto client = NewClient(o);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  for (const char* m : {"one", "two"}) ASSERT_TRUE((*client)->Do({"PUBLISH", channel, m}).ok());
  ASSERT_TRUE(h.Await([&]() NO_THREAD_SAFETY_ANALYSIS { return h.messages.size() == 2; }));

  // The server drops every subscriber connection: lost, then subscribed again, and heard again.
  ASSERT_TRUE((*client)->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
  ASSERT_TRUE(h.Await([&]() NO_THREAD_SAFETY_ANALYSIS { return h.states.size() == 3; }));
  ASSERT_TRUE((*client)->Do({"PUBLISH", channel, "three"}).ok());
  ASSERT_TRUE(h.Await([&]() NO_THREAD_SAFETY_ANALYSIS { return h.messages.size() == 3; }));
  {
    MutexLock l(h.mu);
    EXPECT_EQ(h.messages, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(h.states, (std::vector<bool>{true, false, true}));
  }

  const auto start = std::chrono::steady_clock::now();
  sub.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  (*client)->Close();
}

}  // namespace
}  // namespace ds::redis
