// StatementWatchdog: cancels statements on external databases that run past their deadline. The
// database client blocks the calling thread until the server answers, so the cancellation comes
// from one timer thread that, at the deadline, asks the server (over another pooled connection) to
// cancel the statement carrying a unique marker comment; the blocked call then returns the server's
// error. Thread-safe; one per process, stopped at shutdown before the pool is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/result.h"
#include "sqldb/db.h"

namespace ds::invoke {

class StatementWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  StatementWatchdog();
  ~StatementWatchdog();  // Stop()
  StatementWatchdog(const StatementWatchdog&) = delete;
  StatementWatchdog& operator=(const StatementWatchdog&) = delete;

  // Runs `action` on the timer thread at `at` unless disarmed before. Returns the ticket.
  std::uint64_t Arm(Clock::time_point at, std::function<void()> action);
  // Disarms a ticket; true when its action ran (the call waits until a running action finished).
  bool Disarm(std::uint64_t ticket);
  // Ends the timer thread; pending actions never run. Idempotent.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 1;                                  // guarded by mu_
  std::multimap<Clock::time_point, std::uint64_t> due_;     // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> actions_;  // guarded by mu_
  std::set<std::uint64_t> running_, fired_;                 // guarded by mu_
  bool stop_ = false;                                       // guarded by mu_
  std::thread thread_;
};

// A unique marker comment for one statement: "/* ds-stmt:<hex> */ ".
std::string NewStatementMarker();

// Asks the server behind `db` to cancel the statements whose text contains `marker` (PostgreSQL:
// pg_cancel_backend; MySQL and MariaDB: KILL QUERY). Other drivers cannot be reached this way and
// report so.
Status CancelMarkedStatement(sqldb::DB& db, const std::string& marker);

// Whether CancelMarkedStatement can reach statements of this driver.
bool CanCancel(const std::string& driver);

}  // namespace ds::invoke
