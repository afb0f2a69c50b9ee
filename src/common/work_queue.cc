/*
 * Hands posted chores, oldest first, to a fixed set of worker threads through a bounded deque. The
 * deque, the counters and the stop flags live in a State that the queue and its workers share,
 * guarded by one mutex. Stopping takes two steps: stopping refuses new chores while the workers
 * drain the deque, then quit makes them leave.
 */
#include "common/work_queue.h"

#include <deque>
#include <exception>

#include "common/log.h"
#include "common/thread_annotations.h"

namespace ds {

struct WorkQueue::State {
  explicit State(WorkQueueOptions o) : options(std::move(o)) {}

  const WorkQueueOptions options;
  Mutex mu;
  CondVar work_cv;  // a chore was queued, or the queue stops
  CondVar idle_cv;  // a chore finished
  std::deque<Chore> backlog GUARDED_BY(mu);
  size_t running GUARDED_BY(mu) = 0;
  size_t dropped GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;  // no new chores
  bool quit GUARDED_BY(mu) = false;      // workers leave without taking more

  bool Idle() const REQUIRES(mu) { return backlog.empty() && running == 0; }
};

WorkQueue::WorkQueue(WorkQueueOptions options) : state_(std::make_shared<State>(std::move(options))) {
  const int n = state_->options.threads > 0 ? state_->options.threads : 1;
  threads_.reserve(static_cast<size_t>(n));
  // Each thread holds its own pointer to the state instead of this, so a detached worker can
  // outlive the object.
  for (int i = 0; i < n; ++i) threads_.emplace_back([s = state_] { Loop(s); });
}

WorkQueue::~WorkQueue() {
  Stop();
}

bool WorkQueue::Post(Chore chore) {
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    // Running chores do not count: 2 threads and a max_backlog of 1000 can hold 1002 chores in
    // all.
    if (s.stopping || s.backlog.size() >= s.options.max_backlog) {
      ++s.dropped;
      return false;
    }
    s.backlog.push_back(std::move(chore));
  }
  s.work_cv.NotifyOne();
  return true;
}

bool WorkQueue::WaitIdle(std::chrono::milliseconds timeout) {
  State& s = *state_;
  MutexLock lock(s.mu);
  return s.idle_cv.WaitFor(s.mu, timeout, [&s]() REQUIRES(s.mu) { return s.Idle(); });
}

void WorkQueue::Stop(std::chrono::milliseconds grace) {
  // No threads left means an earlier stop has finished.
  if (threads_.empty()) return;
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    s.stopping = true;
  }
  bool idle = WaitIdle(grace);
  {
    MutexLock lock(s.mu);
    s.dropped += s.backlog.size();
    s.backlog.clear();
    s.quit = true;
    // Read again, since the backlog is now gone: with no grace, 5 chores queued and none running,
    // WaitIdle() reports false, yet the workers can be joined at once.
    idle = s.running == 0;
  }
  s.work_cv.NotifyAll();
  for (auto& t : threads_) {
    if (idle)
      t.join();
    else
      t.detach();  // a busy worker ends after its chore; it owns a reference to the state
  }
  threads_.clear();
}

size_t WorkQueue::dropped() const {
  MutexLock lock(state_->mu);
  return state_->dropped;
}

void WorkQueue::Loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    Chore chore;
    {
      MutexLock lock(s.mu);
      s.work_cv.Wait(s.mu, [&s]() REQUIRES(s.mu) { return s.quit || !s.backlog.empty(); });
      // quit is tested before the backlog, so a worker woken by Stop() takes nothing more.
      if (s.quit) return;
      chore = std::move(s.backlog.front());
      s.backlog.pop_front();
      ++s.running;
    }
    try {
      chore();
    } catch (const std::exception& e) {
      log::Error("{}: background chore failed: {}", s.options.name, e.what());
    } catch (...) {
      log::Error("{}: background chore failed", s.options.name);
    }
    chore = nullptr;  // what the chore holds is released before the queue counts it done
    {
      MutexLock lock(s.mu);
      --s.running;
    }
    s.idle_cv.NotifyAll();
  }
}

}  // namespace ds
