/*
 * Runs start-up steps and unwinds the registered clean-ups when one fails.
 */
#include "app/wiring.h"

#include "common/log.h"

namespace ds::app {

Status Wiring::Step(const std::string& name, const std::function<Status()>& step) {
  Status st = step();
  if (!st.ok()) {
    log::Debug("启动步骤失败: {}: {}", name, st.error().Text());
    RunCleanUps();
  }
  return st;
}

void Wiring::RunCleanUps() {
  while (!cleanups_.empty()) {
    // The entry leaves the list before its function runs, so a nested RunCleanUps cannot run it
    // again.
    auto fn = std::move(cleanups_.back().second);
    cleanups_.pop_back();
    if (fn) fn();
  }
}

std::vector<std::string> Wiring::Pending() const {
  std::vector<std::string> names;
  for (const auto& [n, fn] : cleanups_) names.push_back(n);
  return names;
}

}  // namespace ds::app
