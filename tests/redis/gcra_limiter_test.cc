// The GCRA limiter on a ring of the local redis-server.
#include "redis/gcra_limiter.h"

#include <gtest/gtest.h>

#include "redis/single_client.h"
#include "support/test_env.h"

namespace ds::redis {
namespace {

using std::chrono::milliseconds;

class GcraLimiterTest : public ::testing::Test {
 protected:
  static constexpr int kDb = 2;

  void SetUp() override {
    RingOptions o;
    o.addrs = {ds::testing::RedisAddr()};
    o.db = kDb;
    ring_ = std::make_shared<Ring>(o);
    limiter_ = std::make_unique<GcraLimiter>(ring_);
    ClientOptions co;
    co.db = kDb;
    direct_ = std::make_unique<SingleClient>(ds::testing::RedisAddr(), co);
    project_ = "ds-test-" + ds::testing::UniqueSuffix();
  }
  void TearDown() override {
    for (const auto& k : keys_) (void)direct_->Del(k);
    direct_->Close();
    limiter_->Close();
  }
  std::string Key(const std::string& project) {
    keys_.push_back(project + ":rate");
    return keys_.back();
  }

  std::shared_ptr<Ring> ring_;
  std::unique_ptr<GcraLimiter> limiter_;
  std::unique_ptr<SingleClient> direct_;
  std::string project_;
  std::vector<std::string> keys_;
};

TEST_F(GcraLimiterTest, CountOneAllowsOneRequestPerSecond) {
  std::string key = Key(project_);
  auto first = limiter_->Allow(key, 1);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->allowed);
  EXPECT_EQ(first->limit, 1);
  EXPECT_EQ(first->remaining, 0);
  EXPECT_EQ(first->retry_after, milliseconds(-1));
  EXPECT_GT(first->reset_after, milliseconds(0));
  EXPECT_LE(first->reset_after, milliseconds(1000));

  auto second = limiter_->Allow(key, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->allowed);
  EXPECT_EQ(second->remaining, 0);
  EXPECT_GT(second->retry_after, milliseconds(0));
  EXPECT_LE(second->retry_after, milliseconds(1000));
  EXPECT_EQ(second->reset_after, second->retry_after);  // with a burst of one they coincide

  // The counter lives in the configured database and expires by itself.
  auto ttl = direct_->Do({"TTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GE(ttl->integer, 1);

  // Another project has its own allowance.
  auto other = limiter_->Allow(Key(project_ + "-other"), 1);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->allowed);
}

TEST_F(GcraLimiterTest, BurstOfCountIsAllowed) {
  // Time only adds allowance, so a fresh key allows its first `count` requests however slow we are.
  std::string key = Key(project_);
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    auto r = limiter_->Allow(key, kCount);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->allowed) << i;
    EXPECT_LT(r->remaining, kCount);
    EXPECT_GE(r->remaining, 0);
    if (i == 0) {
      EXPECT_EQ(r->remaining, kCount - 1);
    }
  }
}

TEST_F(GcraLimiterTest, DelayFollowsTheStoredArrivalTime) {
  // A key whose theoretical arrival time lies 100 s ahead: the next request waits about 99 s
  // (one interval of the burst is allowed early), and the key resets in about 100 s.
  std::string key = Key(project_);
  auto now = direct_->Do({"TIME"});
  ASSERT_TRUE(now.ok());
  double t = std::stod(now->elements[0].str) - 1483228800 + 100;
  ASSERT_TRUE(direct_->Set(key, std::to_string(t), milliseconds(200000)).ok());
  auto r = limiter_->Allow(key, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->allowed);
  EXPECT_NEAR(r->retry_after.count(), 99000, 3000);
  EXPECT_NEAR(r->reset_after.count(), 100000, 3000);
}

TEST_F(GcraLimiterTest, Failures) {
  EXPECT_FALSE(limiter_->Allow(Key(project_), 0).ok());

  RingOptions o;
  o.addrs = {"127.0.0.1:1"};
  GcraLimiter down(std::make_shared<Ring>(o));
  auto r = down.Allow("k:rate", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("dial tcp"), std::string::npos);

  GcraLimiter empty(std::make_shared<Ring>(RingOptions{}));
  EXPECT_FALSE(empty.Allow("k:rate", 1).ok());

  limiter_->Close();
  EXPECT_FALSE(limiter_->Allow(Key(project_), 1).ok());
}

}  // namespace
}  // namespace ds::redis
