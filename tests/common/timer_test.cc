#include "common/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace ds {
namespace {

using std::chrono::milliseconds;

// Far enough not to pass during a test, near enough to show up as a hang if a wake-up is lost.
constexpr auto kPatience = std::chrono::seconds(5);

// A task that reports when it ran.
struct Ran {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  std::function<void()> Task() {
    return [this] { promise.set_value(); };
  }
  bool Within(Timer::Clock::duration d) { return future.wait_for(d) == std::future_status::ready; }
};

// The timer thread sleeps until its earliest task; a task added or cancelled meanwhile must neither
// be missed nor wait for the sleep to end. Each case arms the tasks in order, then cancels some.
TEST(Timer, TasksRunAtTheirTimeWhateverTheLoopSleepsUntil) {
  struct Case {
    const char* name;
    milliseconds sleeper;  // armed first, so the loop sleeps until it (zero: nothing armed)
    bool cancel_sleeper;
    milliseconds task;  // the task that must run long before the sleeper
  };
  const Case cases[] = {
      {"idle timer", milliseconds(0), false, milliseconds(20)},
      {"earlier than the one it sleeps until", milliseconds(60'000), false, milliseconds(20)},
      {"later than a cancelled one it sleeps until", milliseconds(200), true, milliseconds(400)},
      {"earlier than a cancelled one", milliseconds(60'000), true, milliseconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timer timer;
    Ran sleeper, task;
    std::uint64_t sleeper_id = 0;
    if (c.sleeper.count() > 0) {
      sleeper_id = timer.At(Timer::Clock::now() + c.sleeper, sleeper.Task());
      std::this_thread::sleep_for(milliseconds(5));  // let the loop go to sleep on it
    }
    const auto armed = Timer::Clock::now();
    timer.At(armed + c.task, task.Task());
    if (c.cancel_sleeper) timer.Cancel(sleeper_id);
    ASSERT_TRUE(task.Within(kPatience));
    EXPECT_GE(Timer::Clock::now() - armed, c.task);  // never early
    if (c.cancel_sleeper) {
      EXPECT_FALSE(sleeper.Within(milliseconds(0)));
    }
  }
}

TEST(Timer, RepeatingTasksRunUntilTheySayStopAndCancelledOnesNever) {
  Timer timer;
  std::atomic<int> runs{0};
  std::promise<void> finished;
  timer.Every(milliseconds(2), [&] {
    if (++runs < 5) return true;
    finished.set_value();
    return false;
  });
  Ran cancelled;
  timer.Cancel(timer.At(Timer::Clock::now() + milliseconds(10), cancelled.Task()));
  ASSERT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(cancelled.Within(milliseconds(30)));
  EXPECT_EQ(runs.load(), 5);
}

}  // namespace
}  // namespace ds
