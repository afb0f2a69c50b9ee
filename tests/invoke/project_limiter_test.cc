// The per-project slots of invocations and previews: admission, the queue in arrival order, refusals
// (full queue, deadline, cancellation, the bound on all waiters) and the figures the gauges read.
#include "invoke/project_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using ds::Deadline;
using ds::invoke::ProjectLimiter;
using ds::invoke::SlotKind;
using ds::invoke::SlotOutcome;

// Waits (without a fixed sleep) until `cond` holds; false when it never does within a generous bound.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Recorded {
  std::mutex mu;
  std::vector<SlotOutcome> outcomes;
  void Add(SlotOutcome o) {
    std::lock_guard l(mu);
    outcomes.push_back(o);
  }
  size_t Count(SlotOutcome o) {
    std::lock_guard l(mu);
    return std::count(outcomes.begin(), outcomes.end(), o);
  }
};

ds::invoke::ProjectLimiterOptions Options(int running, int queued, Recorded* rec, size_t total = 0) {
  ds::invoke::ProjectLimiterOptions o;
  o.max_running = running;
  o.max_queued = queued;
  o.max_waiting_total = total;
  o.on_outcome = [rec](SlotKind, SlotOutcome what, std::chrono::duration<double>) { rec->Add(what); };
  return o;
}

void ExpectBusy(const ds::Result<ProjectLimiter::Slot>& r, const std::string& setting) {
  ASSERT_FALSE(r.ok());
  const auto* re = r.error().AsResponse();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->status_code, 429);
  EXPECT_EQ(re->code, ds::invoke::kCodeProjectBusy);
  EXPECT_NE(re->message.find("App.Invoke.MaxConcurrentPerProject"), std::string::npos) << re->message;
  if (!setting.empty()) {
    EXPECT_NE(re->message.find(setting), std::string::npos) << re->message;
  }
  EXPECT_TRUE(re->data.contains("limit"));
}

TEST(ProjectLimiterTest, AdmitsUpToTheLimitPerProjectAndRefusesPastAFullQueue) {
  Recorded rec;
  ProjectLimiter limiter(Options(2, 0, &rec));
  auto a1 = limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background());
  auto a2 = limiter.Acquire("a", SlotKind::kViewPreview, Deadline::Background());
  ASSERT_TRUE(a1.ok() && a2.ok());
  // No queue: the third caller of "a" is refused at once, whatever its deadline.
  ExpectBusy(limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background()),
             "App.Invoke.MaxQueuedPerProject");
  // Another project has its own slots.
  auto b = limiter.Acquire("b", SlotKind::kInvoke, Deadline::Background());
  ASSERT_TRUE(b.ok());
  auto f = limiter.Read();
  EXPECT_EQ(f.running, 3u);
  EXPECT_EQ(f.projects_at_limit, 1u);
  // A slot given back is free again.
  a1->Release();
  EXPECT_TRUE(limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background()).ok());
  EXPECT_EQ(rec.Count(SlotOutcome::kAdmitted), 4u);
  EXPECT_EQ(rec.Count(SlotOutcome::kQueueFull), 1u);
}

TEST(ProjectLimiterTest, WaitersGetFreedSlotsInArrivalOrder) {
  Recorded rec;
  ProjectLimiter limiter(Options(1, 3, &rec));
  std::optional<ProjectLimiter::Slot> held;
  held.emplace(std::move(limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background()).value()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // One at a time, so that the arrival order is known.
    waiters.emplace_back([&, i] {
      auto s = limiter.Acquire("a", SlotKind::kInvoke, Deadline::WithTimeout(std::chrono::minutes(5)));
      ASSERT_TRUE(s.ok());
      std::lock_guard l(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(Eventually([&] { return limiter.Read().waiting == static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(limiter.Read().longest_queue, 3u);
  // The queue is full: one more caller is refused.
  ExpectBusy(limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background()), "");
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(rec.Count(SlotOutcome::kWaited), 3u);
  const auto f = limiter.Read();
  EXPECT_EQ(f.running, 0u);
  EXPECT_EQ(f.waiting, 0u);
}

TEST(ProjectLimiterTest, WaitersLeaveTheQueueAtTheirDeadlineOrCancellation) {
  Recorded rec;
  ProjectLimiter limiter(Options(1, 4, &rec));
  auto held = limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background());
  ASSERT_TRUE(held.ok());
  // A deadline that has passed while the project is busy: refused without waiting.
  ExpectBusy(limiter.Acquire("a", SlotKind::kInvoke, Deadline::WithTimeout(std::chrono::seconds(0))), "");
  // A short deadline: refused once it passes.
  ExpectBusy(
      limiter.Acquire("a", SlotKind::kTableQuery, Deadline::WithTimeout(std::chrono::milliseconds(50))), "");
  // A cancelled request without a time limit stops waiting too.
  Deadline cancelled = Deadline::Background();
  std::thread t([&] { ExpectBusy(limiter.Acquire("a", SlotKind::kInvoke, cancelled), ""); });
  ASSERT_TRUE(Eventually([&] { return limiter.Read().waiting == 1; }));
  cancelled.Cancel();
  t.join();
  EXPECT_EQ(rec.Count(SlotOutcome::kDeadline), 3u);
  EXPECT_EQ(limiter.Read().waiting, 0u);
  // The queue is intact afterwards: the next waiter gets the slot when it is given back.
  std::thread next([&] {
    EXPECT_TRUE(limiter.Acquire("a", SlotKind::kInvoke, Deadline::WithTimeout(std::chrono::minutes(5))).ok());
  });
  ASSERT_TRUE(Eventually([&] { return limiter.Read().waiting == 1; }));
  held->Release();
  next.join();
}

TEST(ProjectLimiterTest, WaitersOfAllProjectsTogetherAreBounded) {
  Recorded rec;
  ProjectLimiter limiter(Options(1, 4, &rec, /*total=*/2));
  auto a = limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background());
  auto b = limiter.Acquire("b", SlotKind::kInvoke, Deadline::Background());
  Deadline stop = Deadline::Background();
  std::vector<std::thread> waiters;
  for (const char* p : {"a", "a"}) {
    waiters.emplace_back([&, p] { (void)limiter.Acquire(p, SlotKind::kInvoke, stop); });
  }
  ASSERT_TRUE(Eventually([&] { return limiter.Read().waiting == 2; }));
  // "b" has room in its own queue, but the waiters of all projects are at their bound.
  ExpectBusy(limiter.Acquire("b", SlotKind::kInvoke, Deadline::Background()), "");
  // A free slot needs no waiting, so a project that is not busy is still served.
  EXPECT_TRUE(limiter.Acquire("c", SlotKind::kInvoke, Deadline::Background()).ok());
  stop.Cancel();
  for (auto& t : waiters) t.join();
}

TEST(ProjectLimiterTest, SlotsMoveAndGiveBackOnce) {
  Recorded rec;
  ProjectLimiter limiter(Options(1, 0, &rec));
  {
    auto r = limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background());
    ASSERT_TRUE(r.ok());
    ProjectLimiter::Slot moved = std::move(r).value();
    ProjectLimiter::Slot other;
    other = std::move(moved);
    EXPECT_EQ(limiter.Read().running, 1u);
  }
  EXPECT_EQ(limiter.Read().running, 0u);
  EXPECT_TRUE(limiter.Acquire("a", SlotKind::kInvoke, Deadline::Background()).ok());
}

}  // namespace
