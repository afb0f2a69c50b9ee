/*
 * Runs actions when a deadline passes and provides the cancellation of a marked statement on its
 * server. Arming files an action under its timer ticket, the timer or FireAll fires it, and Disarm
 * removes the entry and reports whether it ran. An entry stays in the map after firing, so each
 * ticket needs its Disarm to release the action.
 */
#include "invoke/statement_watchdog.h"

#include <fmt/format.h>

#include <random>
#include <vector>

namespace ds::invoke {

std::uint64_t StatementWatchdog::Arm(Clock::time_point at, std::function<void()> action) {
  auto armed = std::make_shared<Armed>();
  armed->action = std::move(action);
  MutexLock lock(mu_);  // held so that a Disarm of this ticket finds its entry
  const std::uint64_t id = timer_.At(at, [armed] { armed->Fire(); });
  armed_.emplace(id, std::move(armed));
  return id;
}

std::uint64_t StatementWatchdog::Arm(Clock::time_point at, const Deadline& request,
                                     std::function<void()> action, Clock::duration poll) {
  auto armed = std::make_shared<Armed>();
  armed->action = std::move(action);
  MutexLock lock(mu_);
  // The check repeats while it returns true and ends on false. Expiry is noticed only at a check,
  // so with a poll of 100 ms the action may start about 100 ms after `at`.
  const std::uint64_t id = timer_.Every(poll, [armed, at, request] {
    if (Clock::now() < at && !request.Done()) return true;
    armed->Fire();
    return false;
  });
  armed_.emplace(id, std::move(armed));
  return id;
}

bool StatementWatchdog::Disarm(std::uint64_t ticket) {
  // Done before mu_ is taken, so waiting out a slow action does not block threads that arm or
  // disarm.
  timer_.Cancel(ticket);  // waits for a run on the timer thread
  std::shared_ptr<Armed> armed;
  {
    MutexLock lock(mu_);
    auto it = armed_.find(ticket);
    if (it == armed_.end()) return false;
    armed = std::move(it->second);
    armed_.erase(it);
  }
  // Claims the action when it has not run (it never will now), or waits for a run FireAll started.
  std::call_once(armed->once, [] {});
  return armed->fired.load();
}

void StatementWatchdog::FireAll() {
  // Copied under the lock but fired outside it, since an action may wait on a server. The shared
  // pointers keep entries alive if Disarm erases them meanwhile.
  std::vector<std::shared_ptr<Armed>> pending;
  {
    MutexLock lock(mu_);
    for (const auto& [id, armed] : armed_) pending.push_back(armed);
  }
  for (const auto& armed : pending) armed->Fire();
}

std::string NewStatementMarker() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("/* ds-stmt:{:016x}{:016x} */ ", rng(), rng());
}

bool CanCancel(const std::string& driver) {
  return driver == "postgres" || driver == "mysql";
}

// Ok means the server was asked, not that a statement was found. One five-second deadline covers
// the lookup and every KILL QUERY together.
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
