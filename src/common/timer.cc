#include "common/timer.h"

namespace ds {

Timer::Timer() : thread_([this] { Loop(); }) {}

Timer::~Timer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::uint64_t Timer::Every(Clock::duration period, Task task) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  tasks_[id] = Entry{period, Clock::now() + period, std::make_shared<Task>(std::move(task))};
  cv_.notify_all();
  return id;
}

std::uint64_t Timer::At(Clock::time_point at, std::function<void()> f) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  tasks_[id] = Entry{Clock::duration::zero(), at, std::make_shared<Task>([f = std::move(f)] {
                       f();
                       return false;
                     })};
  cv_.notify_all();
  return id;
}

void Timer::Cancel(std::uint64_t id) {
  std::unique_lock lock(mu_);
  tasks_.erase(id);
  done_cv_.wait(lock, [&] { return running_ != id; });
}

void Timer::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto due = tasks_.begin();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->second.next < due->second.next) due = it;
    }
    if (Clock::now() < due->second.next) {
      cv_.wait_until(lock, due->second.next);
      continue;
    }
    const std::uint64_t id = due->first;
    auto task = due->second.task;
    running_ = id;
    lock.unlock();
    const bool again = (*task)();
    lock.lock();
    running_ = 0;
    done_cv_.notify_all();
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    if (again)
      it->second.next = Clock::now() + it->second.period;
    else
      tasks_.erase(it);
  }
}

}  // namespace ds
