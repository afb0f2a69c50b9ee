// Waiting for the process signals: hang-up, interrupt, terminate and quit. BlockSignals() must run in
// main before any thread starts so that only the waiting thread ever receives them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/thread_annotations.h"

namespace ds::app {

void BlockSignals();
// The conventional short name of a signal ("hangup", "interrupt", "terminated", "quit").
std::string SignalName(int sig);
// Logs every signal as "接收到信号[<name>]"; ignores hang-up; returns the first terminating signal.
int WaitForTerminatingSignal();

// Runs `action` on its own thread when `limit` has passed since construction and Disarm() has not
// been called before: the guards of a shutdown that hangs. Thread-safe; Disarm (or the destructor)
// waits for a run in progress.
class Alarm {
 public:
  Alarm(std::chrono::seconds limit, std::function<void()> action);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  void Disarm();

 private:
  Mutex mu_;
  CondVar cv_;
  bool disarmed_ GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

// Logs, flushes the log and ends the process with status 1 (a shutdown past its bound).
[[noreturn]] void ForceExit(std::chrono::seconds after);

}  // namespace ds::app
