// Waiting for the process signals: hang-up, interrupt, terminate and quit. BlockSignals() must run in
// main before any thread starts so that only the waiting thread ever receives them.
#pragma once

#include <string>

namespace ds::app {

void BlockSignals();
// The conventional short name of a signal ("hangup", "interrupt", "terminated", "quit").
std::string SignalName(int sig);
// Logs every signal as "接收到信号[<name>]"; ignores hang-up; returns the first terminating signal.
int WaitForTerminatingSignal();

}  // namespace ds::app
