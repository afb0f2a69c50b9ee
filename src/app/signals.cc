/*
 * Takes the process signals synchronously and bounds a shutdown in time. Signals blocked at start
 * stay pending until sigwait picks them up, so they are handled in ordinary code, free of the
 * limits of a signal handler. Alarm is a separate thread that sleeps until it is disarmed or its
 * limit passes.
 */
#include "app/signals.h"

#include <csignal>
#include <cstdlib>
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

Alarm::Alarm(std::chrono::seconds limit, std::function<void()> action) {
  watcher_ = std::thread([this, limit, action = std::move(action)] {
    {
      MutexLock lock(mu_);
      // True means disarmed in time; false means the limit passed.
      if (cv_.WaitFor(mu_, limit, [this]() REQUIRES(mu_) { return disarmed_; })) return;
    }
    // Runs without mu_ held. The action must not call Disarm, which would join its own thread.
    action();
  });
}

Alarm::~Alarm() {
  Disarm();
}

void Alarm::Disarm() {
  {
    MutexLock lock(mu_);
    disarmed_ = true;
  }
  cv_.NotifyAll();
  if (watcher_.joinable()) watcher_.join();
}

void ForceExit(std::chrono::seconds after) {
  log::Error("服务退出超时({}秒), 强制退出", after.count());
  log::Flush();
  // Skips destructors and exit handlers, which could hang again; hence the flush before it.
  std::_Exit(1);
}

}  // namespace ds::app
