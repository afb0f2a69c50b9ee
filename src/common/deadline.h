// Deadline: the latest time one call may take, and its cancellation. Every call that waits on
// something outside the process (a database, a peer, a script) takes one; the work checks it
// before it starts and is interrupted when it expires or is cancelled while it runs. Copyable; the
// cancellation flag is shared between copies, so cancelling a request cancels every call made for
// it. Background() has neither a time limit nor a cancellation anyone else holds.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace ds {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline Background() { return Deadline(); }
  static Deadline WithTimeout(Clock::duration d) {
    Deadline c;
    c.at_ = Clock::now() + d;
    return c;
  }
  static Deadline At(Clock::time_point t) {
    Deadline c;
    c.at_ = t;
    return c;
  }
  // A child with the earlier of this deadline and now + d; shares the cancellation flag.
  Deadline Timeout(Clock::duration d) const {
    Deadline c = *this;
    const auto t = Clock::now() + d;
    if (!c.at_ || t < *c.at_) c.at_ = t;
    return c;
  }
  // A child with the same time limit that ends when this deadline is cancelled and can also be
  // cancelled on its own, without cancelling this deadline or its other children (one request of
  // many that share the server's cancellation).
  Deadline Child() const {
    Deadline c = *this;
    c.cancelled_ = std::make_shared<Flag>();
    c.cancelled_->parent = cancelled_;
    return c;
  }
  // Cancels this deadline and every copy of it (and every child made from them).
  void Cancel() const { cancelled_->cancelled.store(true); }

  bool Cancelled() const {
    for (const Flag* f = cancelled_.get(); f; f = f->parent.get())
      if (f->cancelled.load()) return true;
    return false;
  }
  bool Expired() const { return at_ && Clock::now() >= *at_; }
  bool Done() const { return Cancelled() || Expired(); }
  const std::optional<Clock::time_point>& deadline() const { return at_; }
  bool HasLimit() const { return at_.has_value(); }
  // Time left (zero once passed); nullopt without a limit.
  std::optional<Clock::duration> Left() const {
    if (!at_) return std::nullopt;
    const auto d = *at_ - Clock::now();
    return d < Clock::duration::zero() ? Clock::duration::zero() : d;
  }
  // "context canceled" or "context deadline exceeded"; empty while live.
  const char* Reason() const {
    if (Cancelled()) return "context canceled";
    if (Expired()) return "context deadline exceeded";
    return "";
  }

 private:
  std::optional<Clock::time_point> at_;
  struct Flag {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<const Flag> parent;  // cancelling the parent ends this one too
  };
  std::shared_ptr<Flag> cancelled_ = std::make_shared<Flag>();
};

}  // namespace ds
