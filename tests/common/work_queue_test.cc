/*
 * Checks that a queue bounds its backlog, can stop while a chore is stuck, and survives a chore
 * that throws. A gate holds the single worker inside a chore, so the backlog cannot drain while
 * the tests count accepted and dropped chores.
 */
#include "common/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ds {
namespace {

// A gate chores wait behind until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock l(mu);
    // The predicate covers a gate opened before the wait began and spurious wake-ups.
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkQueue, RunsChoresAndRefusesPastTheBacklog) {
  WorkQueue q({"test", 1, 3});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  ASSERT_TRUE(q.Post([&, gate] {
    started = true;
    gate->Wait();
    ++ran;
  }));
  while (!started) std::this_thread::yield();
  int accepted = 0;
  // The blocked chore has already left the backlog, so three of these ten fit and seven are
  // dropped; 1 + 3 chores run in the end.
  for (int i = 0; i < 10; ++i) accepted += q.Post([&] { ++ran; }) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(q.dropped(), 7u);
  gate->Open();
  EXPECT_TRUE(q.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(ran, 4);
}

TEST(WorkQueue, StopDropsTheBacklogAndLeavesABlockedChoreBehind) {
  auto gate = std::make_shared<Gate>();
  // Shared ownership, because the blocked chore still uses the gate and this flag after the queue
  // is gone.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> started{false};
  {
    WorkQueue q({"test", 1, 10});
    q.Post([&started, gate, finished] {
      started = true;
      gate->Wait();
      *finished = true;
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(q.Post([] {}));
    q.Stop(std::chrono::milliseconds(20));
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_FALSE(q.Post([] {})) << "a stopped queue takes nothing";
  }
  // The queue is gone; its blocked worker still ends cleanly once released.
  gate->Open();
  while (!*finished) std::this_thread::yield();
}

TEST(WorkQueue, AThrowingChoreDoesNotStopTheWorker) {
  WorkQueue q({"test", 1, 10});
  std::atomic<int> ran{0};
  q.Post([] { throw std::runtime_error("boom"); });
  q.Post([&] { ++ran; });
  EXPECT_TRUE(q.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace ds
