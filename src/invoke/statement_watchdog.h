// StatementWatchdog: cancels statements on external databases that run past their deadline. The
// database client blocks the calling thread until the server answers, so the cancellation comes
// from one timer thread that, at the deadline, asks the server (over another pooled connection) to
// cancel the statement carrying a unique marker comment; the blocked call then returns the server's
// error. Thread-safe; one per process, stopped at shutdown before the pool is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/deadline.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/timer.h"
#include "sqldb/db.h"

namespace ds::invoke {

class StatementWatchdog {
 public:
  using Clock = Timer::Clock;

  StatementWatchdog() = default;
  ~StatementWatchdog() = default;  // stops the timer thread
  StatementWatchdog(const StatementWatchdog&) = delete;
  StatementWatchdog& operator=(const StatementWatchdog&) = delete;

  // Runs `action` on the timer thread at `at` unless disarmed before. Returns the ticket.
  std::uint64_t Arm(Clock::time_point at, std::function<void()> action);
  // The same, and also as soon as `request` is cancelled or past its time (its client went away, the
  // server stops): checked every `poll`.
  std::uint64_t Arm(Clock::time_point at, const Deadline& request, std::function<void()> action,
                    Clock::duration poll = std::chrono::milliseconds(100));
  // Disarms a ticket; true when its action ran (the call waits until a running action finished).
  bool Disarm(std::uint64_t ticket);
  // Runs every pending action now, on the calling thread (shutdown: statements still running when
  // the servers' grace is over are cancelled instead of being waited for).
  void FireAll();
  // Ends the timer thread; pending actions never run. Idempotent.
  void Stop() { timer_.Stop(); }

 private:
  // One armed action; it runs at most once, from the timer or FireAll, and Disarm waits for a run.
  struct Armed {
    std::function<void()> action;
    std::once_flag once;
    std::atomic<bool> fired{false};
    void Fire() {
      std::call_once(once, [this] {
        fired.store(true);
        action();
      });
    }
  };

  Mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Armed>> armed_ GUARDED_BY(mu_);
  // Its own timer: a cancellation waits on a database server, which would hold up other chores.
  Timer timer_;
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
