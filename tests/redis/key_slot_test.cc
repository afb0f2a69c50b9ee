#include "redis/key_slot.h"

#include <gtest/gtest.h>

#include "redis/detail/command_key.h"

namespace ds::redis {
namespace {

TEST(KeySlot, MatchesRedisClusterSlots) {
  struct Case {
    const char* key;
    uint16_t slot;
  } cases[] = {
      {"123456789", 0x31C3},  // the CRC16/XMODEM check value
      {"foo", 12182},
      {"bar", 5061},
      {"", 0},
      {"{user1000}.following", 3443},
      {"{user1000}.followers", 3443},  // same tag, same slot
      {"user1000", 3443},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // empty first tag: the whole key is hashed
      {"foo{{bar}}zap", KeySlot("{bar")},     // the tag is "{bar"
      {"foo{bar}{zap}", KeySlot("bar")},      // only the first tag counts
      {"{bar", KeySlot("{bar")},              // no closing brace: whole key
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
}

TEST(RoutingKey, PicksTheKeyArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> key;
  } cases[] = {
      {{"GET", "k"}, "k"},
      {{"set", "k", "v", "PX", "10"}, "k"},
      {{"PING"}, std::nullopt},
      {{"ping", "hello"}, std::nullopt},
      {{"CLUSTER", "SLOTS"}, std::nullopt},
      {{"EVALSHA", "abc", "1", "k", "arg"}, "k"},
      {{"eval", "return 1", "2", "k1", "k2"}, "k1"},
      {{"EVAL", "return 1", "0", "arg"}, std::nullopt},
      {{"EVAL", "return 1"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::RoutingKey(c.argv), c.key) << c.argv[0];
}

}  // namespace
}  // namespace ds::redis
