// WorkQueue: a few threads that run fire-and-forget background chores (operation-log sends, clearing
// of damage marks) with a bounded backlog. A chore posted while the backlog is full is dropped and
// Post says so, so a slow or unreachable peer costs a bounded amount of memory and threads, never a
// thread per call and never a caller's wait. Thread-safe; Stop() from one thread. Stop() refuses
// further chores, lets the queued ones run for at most a grace period and drops the rest; a thread
// still busy after it (a chore blocked on an unreachable peer) is left to finish on its own: it holds
// only the queue's shared state, never the WorkQueue object. Escaping exceptions are logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ds {

struct WorkQueueOptions {
  std::string name = "work";  // for log lines
  int threads = 2;
  size_t max_backlog = 1000;  // chores waiting to run, not counting the running ones
};

class WorkQueue {
 public:
  using Chore = std::function<void()>;

  explicit WorkQueue(WorkQueueOptions options = {});
  ~WorkQueue();  // Stop(0 s)
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the chore; false when the backlog is full or the queue is stopped (the chore is dropped).
  bool Post(Chore chore);
  // Waits until no chore is queued or running, or the timeout passes; true when idle.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Refuses further chores, waits up to `grace` for the queued ones, drops the rest, joins. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  size_t dropped() const;  // chores refused so far

 private:
  struct State;  // shared with the worker threads
  static void Loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // written only by the constructor and Stop()
};

}  // namespace ds
