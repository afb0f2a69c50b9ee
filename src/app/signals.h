// Waiting for the process signals: hang-up, interrupt, terminate and quit. BlockSignals() must run in
// main before any thread starts so that only the waiting thread ever receives them.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "common/thread_annotations.h"

namespace ds::app {

void BlockSignals();
// The conventional short name of a signal ("hangup", "interrupt", "terminated", "quit").
std::string SignalName(int sig);
// Logs every signal as "接收到信号[<name>]"; ignores hang-up; returns the first terminating signal.
int WaitForTerminatingSignal();

// Ends the process (status 1, after logging and flushing) when it is still running `limit` after
// construction and Disarm() has not been called: the last guard of a shutdown that hangs.
// Thread-safe; Disarm (or the destructor) joins the watching thread.
class ExitWatchdog {
 public:
  explicit ExitWatchdog(std::chrono::seconds limit);
  ~ExitWatchdog();
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;
  void Disarm();

 private:
  Mutex mu_;
  CondVar cv_;
  bool disarmed_ GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

}  // namespace ds::app
