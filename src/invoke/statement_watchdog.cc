#include "invoke/statement_watchdog.h"

#include <fmt/format.h>

#include <random>

namespace ds::invoke {

StatementWatchdog::StatementWatchdog() : thread_([this] { Loop(); }) {}

StatementWatchdog::~StatementWatchdog() {
  Stop();
}

void StatementWatchdog::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t StatementWatchdog::Arm(Clock::time_point at, std::function<void()> action) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    due_.emplace(at, id);
    actions_.emplace(id, std::move(action));
  }
  cv_.notify_all();
  return id;
}

bool StatementWatchdog::Disarm(std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  if (actions_.erase(ticket) > 0) {
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second == ticket) {
        due_.erase(it);
        break;
      }
    }
    return false;
  }
  cv_.wait(lock, [&] { return running_.count(ticket) == 0; });
  return fired_.erase(ticket) > 0;
}

void StatementWatchdog::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (Clock::now() < first->first) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    const std::uint64_t id = first->second;
    due_.erase(first);
    auto it = actions_.find(id);
    if (it == actions_.end()) continue;
    auto action = std::move(it->second);
    actions_.erase(it);
    running_.insert(id);
    fired_.insert(id);
    lock.unlock();
    action();
    lock.lock();
    running_.erase(id);
    cv_.notify_all();
  }
  // Disarm of a pending ticket after Stop finds it in actions_ and reports "not fired".
}

std::string NewStatementMarker() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("/* ds-stmt:{:016x}{:016x} */ ", rng(), rng());
}

bool CanCancel(const std::string& driver) {
  return driver == "postgres" || driver == "mysql";
}

Status CancelMarkedStatement(sqldb::DB& db, const std::string& marker) {
  // The marker holds only letters, digits, "-", ":", "/", "*" and blanks: no LIKE wildcards.
  const std::string pattern = "%" + marker + "%";
  const auto deadline = sqldb::After(std::chrono::seconds(5));
  if (db.driver() == "postgres") {
    DS_RETURN_IF_ERROR(
        db.Query("SELECT pg_cancel_backend(pid) FROM pg_stat_activity "
                 "WHERE state = 'active' AND query LIKE $1 AND pid <> pg_backend_pid()",
                 {pattern}, deadline));
    return Ok();
  }
  if (db.driver() == "mysql") {
    DS_ASSIGN_OR_RETURN(auto r, db.Query("SELECT ID FROM information_schema.PROCESSLIST "
                                         "WHERE INFO LIKE ? AND ID <> CONNECTION_ID()",
                                         {pattern}, deadline));
    for (const auto& row : r.rows) {
      if (row.empty()) continue;
      std::int64_t id = 0;
      if (auto* i = std::get_if<std::int64_t>(&row[0])) {
        id = *i;
      } else if (auto* s = std::get_if<std::string>(&row[0])) {
        id = std::stoll(*s);
      } else {
        continue;
      }
      DS_RETURN_IF_ERROR(db.Exec(fmt::format("KILL QUERY {}", id), {}, deadline));
    }
    return Ok();
  }
  return Error::Plain("statements of driver " + db.driver() + " cannot be cancelled");
}

}  // namespace ds::invoke
