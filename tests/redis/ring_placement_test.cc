// Placement needs no server: the ring connects only when a shard is used.
#include <gtest/gtest.h>

#include <map>

#include "redis/ring.h"

namespace ds::redis {
namespace {

RingOptions ThreeShards() {
  RingOptions o;
  o.addrs = {"127.0.0.1:6379", "127.0.0.1:6380", "127.0.0.1:6381"};
  return o;
}

TEST(RingPlacement, StableSpreadAndMinimalMovement) {
  Ring a(ThreeShards()), b(ThreeShards());
  RingOptions two = ThreeShards();
  two.addrs.pop_back();
  Ring smaller(two);

  std::map<std::string, int> per_shard;
  int moved = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string key = "project-" + std::to_string(i) + ":rate";
    std::string shard = a.ShardFor(key);
    EXPECT_EQ(shard, b.ShardFor(key)) << key;  // same names, same place
    ++per_shard[shard];
    // Dropping shard "2" moves only the keys it owned.
    if (shard != "2") {
      EXPECT_EQ(smaller.ShardFor(key), shard) << key;
    } else {
      ++moved;
    }
  }
  ASSERT_EQ(per_shard.size(), 3u);
  for (const auto& [name, n] : per_shard) {
    EXPECT_GT(n, 800) << name;  // roughly a third each
    EXPECT_LT(n, 1200) << name;
  }
  EXPECT_EQ(moved, per_shard["2"]);
}

TEST(RingPlacement, EmptyRingFails) {
  Ring ring(RingOptions{});
  EXPECT_EQ(ring.ShardFor("k"), "");
  auto c = ring.ClientFor("k");
  ASSERT_FALSE(c.ok());
}

}  // namespace
}  // namespace ds::redis
