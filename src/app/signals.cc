#include "app/signals.h"

#include <csignal>
#include <cstring>

#include "common/log.h"

namespace ds::app {
namespace {

sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void BlockSignals() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return strsignal(sig);
  }
}

int WaitForTerminatingSignal() {
  sigset_t set = WaitedSignals();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    log::Info("接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) return sig;
  }
}

}  // namespace ds::app
