// SpinUntil: a short, bounded busy wait for a condition another thread is about to make true, used
// before parking on a condition variable where the wake-up of a sleeping thread (a futex wake, a
// context switch in and out) costs more than the wait itself: a job handed to a thread that is likely
// to pick it up within microseconds, a result that is likely to be ready within microseconds.
//
// The wait is bounded by time (tens of microseconds) and pauses the core between checks (the
// hyper-thread sibling and the bus stay free). It never calls sched_yield: under the kernel's EEVDF
// scheduler a yielding thread goes behind every other runnable one, and on a loaded machine a run
// measured 2-4 ms instead of 0.1-0.2 ms that way; past the bound the thread parks instead, and a
// woken thread is scheduled promptly. AdaptiveSpin turns the spin off when recent waits were longer
// than the bound (a loaded machine, long runs), so a spin that is unlikely to pay is not attempted.
// With one core there is nobody to wait for while spinning, so the wait only checks once.
// Header-only; thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>  // hardware_concurrency

namespace ds {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Checks ready() until it returns true or `budget` has passed; true when ready() held.
template <typename Ready>
bool SpinUntil(Ready&& ready, std::chrono::nanoseconds budget) {
  static const bool kMulticore = std::thread::hardware_concurrency() > 1;
  if (ready()) return true;
  if (!kMulticore || budget <= std::chrono::nanoseconds::zero()) return false;
  // The clock is read every few checks only (a pause is some tens of nanoseconds).
  constexpr unsigned kChecksPerClockRead = 16;
  const auto end = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    CpuRelax();
    if (ready()) return true;
    if (i % kChecksPerClockRead == 0 && std::chrono::steady_clock::now() >= end) return ready();
  }
}

// How long to spin for a wait that recurs (a result, the next job), learnt from how long the recent
// ones took: twice their moving average (over about eight waits) while that average stays within
// `limit`, else nothing, as a wait that is likely to be long is better spent parked at once. Each
// recorded wait counts as at most twice the limit, so one long wait stops the spinning for a few
// waits only. Record the whole wait, spun or parked, as the waiter saw it: scheduling delays on a
// loaded machine then turn the spinning off. Thread-safe (the average is a hint, kept without a lock).
class AdaptiveSpin {
 public:
  explicit AdaptiveSpin(std::chrono::nanoseconds limit)
      : limit_(limit.count()), average_(limit.count() / 2) {}

  void Record(std::chrono::nanoseconds waited) {
    const std::int64_t w = std::clamp<std::int64_t>(waited.count(), 0, 2 * limit_);
    std::int64_t avg = average_.load(std::memory_order_relaxed);
    while (!average_.compare_exchange_weak(avg, avg + (w - avg) / 8, std::memory_order_relaxed)) {
    }
  }

  // For a wait as long as `waits` recent ones in a row (a job queued behind others).
  std::chrono::nanoseconds Budget(std::int64_t waits = 1) const {
    const std::int64_t expected = average_.load(std::memory_order_relaxed) * std::max<std::int64_t>(waits, 1);
    return std::chrono::nanoseconds(expected <= limit_ ? std::min(limit_, 2 * expected) : 0);
  }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> average_;
};

}  // namespace ds
