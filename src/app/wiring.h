// Start-up wiring as an ordered list of steps: each finished step may leave a clean-up, and the clean-ups
// run in reverse order when a later step fails or at shutdown. Used only by the start-up thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ds::app {

class Wiring {
 public:
  using CleanUp = std::function<void()>;

  Wiring() = default;
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;
  ~Wiring() { RunCleanUps(); }

  // Runs one step; on failure the clean-ups registered so far run (newest first) and the error returns.
  Status Step(const std::string& name, const std::function<Status()>& step);
  // Registers the clean-up of the step that just succeeded.
  void OnCleanUp(std::string name, CleanUp fn) { cleanups_.emplace_back(std::move(name), std::move(fn)); }
  // Runs every registered clean-up once, newest first.
  void RunCleanUps();
  // Names of the clean-ups still registered, oldest first (for tests and logs).
  std::vector<std::string> Pending() const;

 private:
  std::vector<std::pair<std::string, CleanUp>> cleanups_;
};

}  // namespace ds::app
