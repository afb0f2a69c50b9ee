// Watchdog: calls a function once a deadline passes, unless disarmed first. One thread serves all
// engines of a runner; engines arm it around every run so a runaway script is interrupted.
// Thread-safe. The expiry function runs on the watchdog thread with the watchdog's lock held, so
// once Disarm returns it is not running and will not run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ds::script::detail {

class Watchdog {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::uint64_t Arm(Deadline deadline, std::function<void()> on_expire);
  void Disarm(std::uint64_t ticket);

 private:
  void Loop();

  struct Alarm {
    Deadline deadline;
    std::function<void()> on_expire;
  };
  std::mutex mu_;  // guards alarms_, next_ticket_, stop_
  std::condition_variable cv_;
  std::map<std::uint64_t, Alarm> alarms_;
  std::uint64_t next_ticket_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ds::script::detail
