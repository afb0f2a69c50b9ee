/*
 * A ticket queue under one mutex: Pace decides whether a reading keeps its turn or queues again,
 * Take draws a ticket and sleeps until it is served and a turn is free, Give returns a turn and
 * wakes the waiters.
 */
#include "provider/heavy_lane.h"

#include <algorithm>
#include <utility>

namespace ds::provider {

HeavyLane::Turn::Turn(Turn&& o) noexcept : lane_(std::exchange(o.lane_, nullptr)), until_(o.until_) {}

HeavyLane::Turn& HeavyLane::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Release();
    lane_ = std::exchange(o.lane_, nullptr);
    until_ = o.until_;
  }
  return *this;
}

void HeavyLane::Turn::Release() {
  // Clears lane_ first, so a repeated Release gives nothing back twice.
  if (lane_) std::exchange(lane_, nullptr)->Give();
}

HeavyLane::HeavyLane(HeavyLaneOptions options)
    : options_([&] {
        // With no turns at all, Take would wait forever.
        options.turns = std::max(1, options.turns);
        options.step_bytes = std::max<std::size_t>(1, options.step_bytes);
        return options;
      }()),
      free_(options_.turns) {}

void HeavyLane::Pace(Turn& turn, std::size_t bytes) {
  if (bytes < options_.heavy_bytes) return;
  if (turn.lane_ == this) {
    if (bytes < turn.until_) return;
    {
      // Nobody waits: the reading keeps its turn for another step.
      MutexLock l(mu_);
      if (next_ticket_ == serving_) {
        turn.until_ = bytes + options_.step_bytes;
        return;
      }
    }
    // Comes after the lock's scope has ended, because Give locks mu_ itself.
    turn.Release();
  }
  Take(turn, bytes);
}

void HeavyLane::Take(Turn& turn, std::size_t bytes) {
  MutexLock l(mu_);
  const std::uint64_t ticket = next_ticket_++;
  while (serving_ != ticket || free_ == 0) turn_free_.Wait(mu_);
  ++serving_;
  --free_;
  turn.lane_ = this;
  turn.until_ = bytes + options_.step_bytes;
  // The next ticket may find a turn free too.
  turn_free_.NotifyAll();
}

void HeavyLane::Give() {
  MutexLock l(mu_);
  ++free_;
  turn_free_.NotifyAll();
}

}  // namespace ds::provider
