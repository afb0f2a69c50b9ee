/*
 * Lends database connections to callers and takes them back. A statement borrows one through
 * Acquire, runs on it and hands it to Release, while Pin gives the lease to a session that
 * releases it when destroyed. Acquire, Release, Sweep and Close share the idle queue, the open
 * count and the closed flag under one mutex; connecting, running statements and closing
 * connections happen outside it.
 */
#include "sqldb/detail/pool.h"

#include <utility>

namespace ds::sqldb::detail {
namespace {
constexpr char kClosed[] = "sql: database is closed";

// Keeps every row: the whole result of Query.
class Collector final : public RowReader {
 public:
  explicit Collector(QueryResult& out) : out_(out) {}
  Status Head(const ResultHead& head) override {
    // Assigns only the base part, so the rows already in the result are left alone.
    static_cast<ResultHead&>(out_) = head;
    return Ok();
  }
  Status Row(std::vector<Value>& cells) override {
    out_.rows.push_back(std::move(cells));
    return Ok();
  }

 private:
  QueryResult& out_;
};

// Holds one lease for its whole life, so its statements run on the same connection. The shared
// pointer keeps the pool alive until the destructor has returned the lease.
class PooledSession final : public Session {
 public:
  PooledSession(std::shared_ptr<PooledDB> db, PooledDB::Lease lease)
      : db_(std::move(db)), lease_(std::move(lease)) {}
  ~PooledSession() override { db_->Release(std::move(lease_)); }

  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args,
                            const Deadline& deadline) override {
    return lease_.conn->Query(sql, args, deadline);
  }
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                          const Deadline& deadline) override {
    return lease_.conn->Exec(sql, args, deadline);
  }
  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                   RowReader& reader) override {
    return lease_.conn->QueryEach(sql, args, deadline, reader);
  }

 private:
  std::shared_ptr<PooledDB> db_;
  PooledDB::Lease lease_;
};

}  // namespace

Result<QueryResult> Conn::Query(std::string_view sql, const std::vector<Value>& args,
                                const Deadline& deadline) {
  QueryResult out;
  Collector collect(out);
  // A failure midway returns the error alone; rows collected so far are discarded.
  DS_RETURN_IF_ERROR(QueryEach(sql, args, deadline, collect));
  return out;
}

PooledDB::PooledDB(std::string driver, Connector connector, Options options)
    : driver_(std::move(driver)),
      connector_(std::move(connector)),
      options_(std::move(options)),
      timer_(options_.timer ? options_.timer : std::make_shared<Timer>()) {
  // A third of the idle time bounds how late an expiry is noticed: 90 s gives a sweep every 30 s.
  // The floor keeps tiny settings from spinning the timer, as 150 ms would give 50 ms and becomes
  // 100 ms.
  const auto period = std::max<std::chrono::steady_clock::duration>(options_.max_idle_time / 3,
                                                                    std::chrono::milliseconds(100));
  sweep_task_ = timer_->Every(period, [this] {
    Sweep();
    return true;
  });
}

PooledDB::~PooledDB() {
  // The task captures a bare this, so it is cancelled before the members are torn down.
  timer_->Cancel(sweep_task_);
  Close();
}

// A lifetime of zero or less means connections do not age out.
bool PooledDB::TooOld(std::chrono::steady_clock::time_point born) const {
  return options_.max_lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - born >= options_.max_lifetime;
}

// Stops at the first front entry that is neither idle too long nor too old. An aged connection
// behind it stays queued until a later sweep, or until Acquire meets it and drops it.
void PooledDB::Sweep() {
  std::deque<Idle> expired;
  {
    MutexLock lock(mu_);
    const auto limit = std::chrono::steady_clock::now() - options_.max_idle_time;
    // The front holds the least recently used connections.
    while (!idle_.empty() && (idle_.front().since <= limit || TooOld(idle_.front().lease.born))) {
      expired.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
    if (!expired.empty()) cv_.NotifyAll();
  }
  expired.clear();  // closes them outside the lock
}

Result<PooledDB::Lease> PooledDB::Acquire(const Deadline& deadline) {
  // Declared before the lock, so an early return unlocks first and destroys these afterwards.
  std::deque<Idle> stale;  // closed outside the lock
  UniqueLock lock(mu_);
  for (;;) {
    if (closed_) return Error::Plain(kClosed);
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    while (!idle_.empty()) {
      // Taking the most recently used one lets the surplus age at the front, where Sweep finds it.
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (TooOld(idle.lease.born) || idle.lease.conn->Broken()) {
        --open_;
        stale.push_back(std::move(idle));
        continue;
      }
      lock.Unlock();
      stale.clear();
      return std::move(idle.lease);
    }
    if (options_.max_open_conns <= 0 || open_ < options_.max_open_conns) break;
    // Wakes now and then to notice cancellation; a release notifies sooner.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (deadline.deadline() && *deadline.deadline() < until) until = *deadline.deadline();
    cv_.WaitUntil(mu_, until);
  }
  // Reserves the slot before unlocking to connect. With a limit of 1, a second caller then waits
  // instead of opening another connection meanwhile.
  ++open_;
  lock.Unlock();
  stale.clear();
  auto conn = connector_(deadline);
  if (!conn.ok()) {
    // Gives the reserved slot back and wakes a waiter that may now try.
    lock.Lock();
    --open_;
    cv_.NotifyOne();
    return conn.error();
  }
  return Lease{std::move(conn).value(), std::chrono::steady_clock::now()};
}

void PooledDB::Release(Lease lease) {
  UniqueLock lock(mu_);
  const int max_idle = options_.max_idle_conns;
  // A negative max_idle keeps any number and zero keeps none; with 2, a third returned connection
  // is closed.
  if (closed_ || lease.conn->Broken() || TooOld(lease.born) ||
      (max_idle >= 0 && static_cast<int>(idle_.size()) >= max_idle)) {
    --open_;
    cv_.NotifyOne();
    lock.Unlock();
    lease.conn.reset();
    return;
  }
  idle_.push_back({std::move(lease), std::chrono::steady_clock::now()});
  cv_.NotifyOne();
}

Status PooledDB::Ping(const Deadline& deadline) {
  DS_ASSIGN_OR_RETURN(auto lease, Acquire(deadline));
  Status st = lease.conn->Ping(deadline);
  Release(std::move(lease));
  return st;
}

Result<QueryResult> PooledDB::Query(std::string_view sql, const std::vector<Value>& args,
                                    const Deadline& deadline) {
  DS_ASSIGN_OR_RETURN(auto lease, Acquire(deadline));
  auto r = lease.conn->Query(sql, args, deadline);
  Release(std::move(lease));
  return r;
}

Status PooledDB::QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                           RowReader& reader) {
  DS_ASSIGN_OR_RETURN(auto lease, Acquire(deadline));
  // The connection stays borrowed while the reader runs, so a reader that queries this pool needs
  // a second one.
  Status st = lease.conn->QueryEach(sql, args, deadline, reader);
  Release(std::move(lease));
  return st;
}

Result<ExecResult> PooledDB::Exec(std::string_view sql, const std::vector<Value>& args,
                                  const Deadline& deadline) {
  DS_ASSIGN_OR_RETURN(auto lease, Acquire(deadline));
  auto r = lease.conn->Exec(sql, args, deadline);
  Release(std::move(lease));
  return r;
}

// Needs a pool owned by a shared_ptr, otherwise shared_from_this throws.
Result<std::unique_ptr<Session>> PooledDB::Pin(const Deadline& deadline) {
  DS_ASSIGN_OR_RETURN(auto lease, Acquire(deadline));
  return std::unique_ptr<Session>(std::make_unique<PooledSession>(shared_from_this(), std::move(lease)));
}

void PooledDB::Close() {
  std::deque<Idle> idle;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    // Borrowed connections stay counted: 5 open with 3 idle leaves 2, which Release closes as they
    // come back.
    open_ -= static_cast<int>(idle.size());
  }
  cv_.NotifyAll();
  idle.clear();
}

int PooledDB::OpenConnections() const {
  MutexLock lock(mu_);
  return open_;
}

}  // namespace ds::sqldb::detail
