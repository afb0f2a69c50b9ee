// Ctx: the deadline and cancellation of one call into the metadata database. Statements check it
// before they start and are interrupted when it expires or is cancelled while they run. Copyable;
// the cancellation flag is shared between copies.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace ds::metadb {

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  static Ctx Background() { return Ctx(); }
  static Ctx WithTimeout(std::chrono::milliseconds d) {
    Ctx c;
    c.deadline_ = Clock::now() + d;
    return c;
  }
  // A child with the earlier of this deadline and now + d; shares the cancellation flag.
  Ctx Timeout(std::chrono::milliseconds d) const {
    Ctx c = *this;
    auto t = Clock::now() + d;
    if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
    return c;
  }
  // Cancels this context and every copy of it.
  void Cancel() const { cancelled_->store(true); }

  bool Cancelled() const { return cancelled_->load(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // "context canceled" or "context deadline exceeded"; empty while live.
  const char* Reason() const {
    if (Cancelled()) return "context canceled";
    if (Expired()) return "context deadline exceeded";
    return "";
  }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ds::metadb
