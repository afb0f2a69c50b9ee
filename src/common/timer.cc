/*
 * Runs timed tasks on one thread. Callers add entries to a map under a mutex, and each pass of the
 * loop either sleeps until the earliest due time or runs that entry's task with the mutex
 * released. The loop publishes in wake_at_ when its sleep ends, so callers notify only for an
 * earlier task, and in running_ which task is under way, so Cancel() can wait for it.
 */
#include "common/timer.h"

namespace ds {

// thread_ is declared last, so the mutex, map and flags exist before Loop() uses them.
Timer::Timer() : thread_([this] { Loop(); }) {}

Timer::~Timer() {
  Stop();
}

void Timer::Stop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  // A thread cannot join itself: a stop from inside a task only sets the flag, and the loop
  // returns once that task ends.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint64_t Timer::Every(Clock::duration period, Task task) {
  MutexLock lock(mu_);
  const std::uint64_t id = next_id_++;
  const Clock::time_point next = Clock::now() + period;
  tasks_[id] = Entry{period, next, std::make_shared<Task>(std::move(task))};
  if (next < wake_at_) cv_.NotifyAll();
  return id;
}

std::uint64_t Timer::At(Clock::time_point at, std::function<void()> f) {
  MutexLock lock(mu_);
  const std::uint64_t id = next_id_++;
  tasks_[id] = Entry{Clock::duration::zero(), at, std::make_shared<Task>([f = std::move(f)] {
                       f();
                       return false;
                     })};
  if (at < wake_at_) cv_.NotifyAll();
  return id;
}

// No wake-up: the loop, if it sleeps until this task, finds it gone and sleeps again.
void Timer::Cancel(std::uint64_t id) {
  MutexLock lock(mu_);
  tasks_.erase(id);
  done_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ != id; });
}

void Timer::Loop() {
  for (;;) {
    std::uint64_t id = 0;
    std::shared_ptr<Task> task;
    {
      MutexLock lock(mu_);
      if (stop_) return;
      if (tasks_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.Wait(mu_);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      auto due = tasks_.begin();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->second.next < due->second.next) due = it;
      }
      if (Clock::now() < due->second.next) {
        wake_at_ = due->second.next;
        cv_.WaitUntil(mu_, due->second.next);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      id = due->first;
      // The copied pointer keeps the function alive if Cancel() erases the entry during the run.
      task = due->second.task;
      running_ = id;
    }
    const bool again = (*task)();  // outside the lock: a task may add or cancel others
    MutexLock lock(mu_);
    running_ = 0;
    done_cv_.NotifyAll();
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    // Counted from the end of the run: a 10 s period with a 3 s run starts about every 13 s, so
    // late runs do not pile up.
    if (again)
      it->second.next = Clock::now() + it->second.period;
    else
      tasks_.erase(it);
  }
}

}  // namespace ds
