// The statement watchdog's arming and disarming, and FireAll (the shutdown's cancellation of the
// statements still running): every action runs at most once, from the timer or from FireAll, and
// Disarm tells whether it ran.
#include "invoke/statement_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ds::invoke::StatementWatchdog;
using namespace std::chrono_literals;

TEST(StatementWatchdog, ActionsRunOnceFromTheTimerOrFireAllAndDisarmSaysWhether) {
  StatementWatchdog w;
  std::atomic<int> runs{0};
  const auto count = [&] { ++runs; };

  // Disarmed before its time: never runs, not even through FireAll afterwards.
  const auto quiet = w.Arm(StatementWatchdog::Clock::now() + 1h, count);
  EXPECT_FALSE(w.Disarm(quiet));
  w.FireAll();
  EXPECT_EQ(runs, 0);

  // Due: runs on the timer thread, once.
  const auto due = w.Arm(StatementWatchdog::Clock::now() + 10ms, count);
  for (int i = 0; i < 200 && runs == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(w.Disarm(due));
  EXPECT_EQ(runs, 1);

  // Far off, but FireAll runs it now; the timer never runs it again.
  const auto later = w.Arm(StatementWatchdog::Clock::now() + 50ms, count);
  w.FireAll();
  EXPECT_EQ(runs, 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w.Disarm(later));
  EXPECT_EQ(runs, 2);
}

TEST(StatementWatchdog, DisarmWaitsForAnActionThatFireAllIsRunning) {
  StatementWatchdog w;
  std::atomic<bool> started{false}, finished{false};
  const auto ticket = w.Arm(StatementWatchdog::Clock::now() + 1h, [&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread firing([&] { w.FireAll(); });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(w.Disarm(ticket));
  EXPECT_TRUE(finished) << "Disarm returned while the action still ran";
  firing.join();
}

}  // namespace
