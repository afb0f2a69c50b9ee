/*
 * Arm and Disarm edit a ticket-keyed map under one mutex, while a single thread loops over it,
 * fires what is due and sleeps until the earliest deadline left.
 */
#include "script/detail/watchdog.h"

#include <utility>

namespace ds::script::detail {

// thread_ is the last member declared, so the mutex, condition variable and map exist before Loop
// touches them.
Watchdog::Watchdog() : thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Loop leaves at its next check of stop_, so alarms still pending never fire.
  thread_.join();
}

std::uint64_t Watchdog::Arm(Deadline deadline, std::function<void()> on_expire) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = next_ticket_++;
    alarms_.emplace(ticket, Alarm{deadline, std::move(on_expire)});
  }
  // Loop may be sleeping towards a later deadline than the new one, so it has to look again.
  cv_.notify_all();
  return ticket;
}

void Watchdog::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  alarms_.erase(ticket);
}

void Watchdog::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    Deadline next = Deadline::max();
    for (auto it = alarms_.begin(); it != alarms_.end();) {
      if (it->second.deadline <= now) {
        it->second.on_expire();
        it = alarms_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (next == Deadline::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

}  // namespace ds::script::detail
