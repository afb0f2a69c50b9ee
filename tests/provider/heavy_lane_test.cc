#include "provider/heavy_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ds::provider::HeavyLane;
using ds::provider::HeavyLaneOptions;

constexpr std::size_t kMB = std::size_t{1} << 20;

// Readings below the heavy mark never wait, even while the only turn is held.
TEST(HeavyLaneTest, SmallReadingsNeverWait) {
  HeavyLane lane({.turns = 1, .heavy_bytes = 4 * kMB, .step_bytes = kMB});
  HeavyLane::Turn held;
  lane.Pace(held, 5 * kMB);
  std::atomic<bool> done{false};
  std::thread small([&] {
    HeavyLane::Turn t;
    for (std::size_t b = 0; b < 4 * kMB; b += 4096) lane.Pace(t, b);
    done = true;
  });
  small.join();
  EXPECT_TRUE(done);
}

// Two heavy readings and one turn: they alternate step by step, and never read at the same time.
TEST(HeavyLaneTest, HeavyReadingsTakeTurnsStepByStep) {
  HeavyLane lane({.turns = 1, .heavy_bytes = kMB, .step_bytes = kMB});
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> reading{0}, most{0};
  auto reader = [&](int id) {
    HeavyLane::Turn turn;
    for (std::size_t bytes = kMB; bytes <= 9 * kMB; bytes += kMB / 4) {
      lane.Pace(turn, bytes);
      const int now = ++reading;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard l(mu);
        if (order.empty() || order.back() != id) order.push_back(id);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --reading;
    }
  };
  std::thread a(reader, 1), b(reader, 2);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  // Eight steps each; handing the turn on after each step makes many changes, not one.
  EXPECT_GE(order.size(), 8u) << "the readings did not alternate";
}

// With nobody waiting, a heavy reading keeps its turn; one given back lets a waiter in at once.
TEST(HeavyLaneTest, ATurnGivenBackLetsTheNextReadingIn) {
  HeavyLane lane({.turns = 1, .heavy_bytes = kMB, .step_bytes = kMB});
  auto first = std::make_unique<HeavyLane::Turn>();
  for (std::size_t b = kMB; b < 20 * kMB; b += kMB) lane.Pace(*first, b);
  std::atomic<bool> in{false};
  std::thread second([&] {
    HeavyLane::Turn t;
    lane.Pace(t, 2 * kMB);
    in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(in);
  first.reset();
  second.join();
  EXPECT_TRUE(in);
}

}  // namespace
