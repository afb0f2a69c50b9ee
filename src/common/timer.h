// Timer: one thread that runs timed chores instead of a thread per chore: the sweeping of idle pooled
// connections and the interruption of statements whose call has ended (shared by every database
// handle given it), the interruption of scripts past their time. Thread-safe. A task runs on the
// timer thread, so it must be short: chores that may block get their own timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "common/thread_annotations.h"

namespace ds {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  // A task returns true to run again after its period, false when it is finished.
  using Task = std::function<bool()>;

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs task every period (first after one period) until it returns false or is cancelled.
  std::uint64_t Every(Clock::duration period, Task task);
  // Runs f once at `at` unless cancelled first.
  std::uint64_t At(Clock::time_point at, std::function<void()> f);
  // Removes the task; when it is running on the timer thread, waits until that run ends (so the
  // caller may free what the task uses). Must not be called from a task.
  void Cancel(std::uint64_t id);
  // Ends the timer thread; tasks not yet run never run. Idempotent; the destructor calls it.
  void Stop();

 private:
  struct Entry {
    Clock::duration period;
    Clock::time_point next;
    std::shared_ptr<Task> task;
  };
  void Loop();

  Mutex mu_;
  CondVar cv_;       // a task due before the loop's wake-up was added, or the timer stops
  CondVar done_cv_;  // a run ended
  std::map<std::uint64_t, Entry> tasks_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::uint64_t running_ GUARDED_BY(mu_) = 0;  // the id of the task running now, 0 none
  bool stop_ GUARDED_BY(mu_) = false;
  // When the loop's current wait ends (max: it waits for a notification); min while it is not
  // waiting, since it looks at the tasks again before its next wait. A task due no earlier than this
  // needs no wake-up: the loop would only go back to sleep. Callers arm and cancel a watchdog task per
  // call (script runs, statements), and waking the timer thread for each one costs more than the call.
  Clock::time_point wake_at_ GUARDED_BY(mu_) = Clock::time_point::min();
  std::thread thread_;
};

}  // namespace ds
