// Injectable clock: relative times, cache expiry and dynamic filter values read the time through it
// so tests can fix "now".
#pragma once

#include <chrono>
#include <memory>

namespace ds {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until moved; thread-compatible only (set before sharing).
class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint t) : t_(t) {}
  TimePoint Now() const override { return t_; }
  void Set(TimePoint t) { t_ = t; }
  void Advance(std::chrono::nanoseconds d) { t_ += d; }

 private:
  TimePoint t_;
};

inline std::shared_ptr<const Clock> DefaultClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace ds
