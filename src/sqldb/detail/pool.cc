#include "sqldb/detail/pool.h"

#include <utility>

namespace ds::sqldb::detail {
namespace {
constexpr char kClosed[] = "sql: database is closed";
constexpr char kDeadline[] = "context deadline exceeded";
}  // namespace

PooledDB::PooledDB(std::string driver, Connector connector, Options options)
    : driver_(std::move(driver)), connector_(std::move(connector)), options_(options) {
  sweeper_ = std::thread([this] { SweeperLoop(); });
}

PooledDB::~PooledDB() {
  Close();
  if (sweeper_.joinable()) sweeper_.join();
}

void PooledDB::SweepLocked(std::deque<Idle>* expired) {
  const auto limit = std::chrono::steady_clock::now() - options_.max_idle_time;
  // The front holds the least recently used connections.
  while (!idle_.empty() && idle_.front().since <= limit) {
    expired->push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
}

void PooledDB::SweeperLoop() {
  const auto period = std::max<std::chrono::steady_clock::duration>(options_.max_idle_time / 3,
                                                                    std::chrono::milliseconds(100));
  std::unique_lock lock(mu_);
  while (!closed_) {
    sweep_cv_.wait_for(lock, period);
    std::deque<Idle> expired;
    SweepLocked(&expired);
    if (!expired.empty()) {
      cv_.notify_all();
      lock.unlock();
      expired.clear();  // closes them outside the lock
      lock.lock();
    }
  }
}

Result<std::unique_ptr<Conn>> PooledDB::Acquire(Deadline deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error::Plain(kClosed);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return conn;
    }
    if (open_ < options_.max_open_conns) break;
    if (deadline) {
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= options_.max_open_conns) {
        return Error::Plain(kDeadline);
      }
    } else {
      cv_.wait(lock);
    }
  }
  ++open_;
  lock.unlock();
  auto conn = connector_(deadline);
  if (!conn.ok()) {
    lock.lock();
    --open_;
    cv_.notify_one();
  }
  return conn;
}

void PooledDB::Release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (closed_ || conn->Broken()) {
    --open_;
    cv_.notify_one();
    lock.unlock();
    conn.reset();
    return;
  }
  idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  cv_.notify_one();
}

Status PooledDB::Ping(Deadline deadline) {
  DS_ASSIGN_OR_RETURN(auto conn, Acquire(deadline));
  Status st = conn->Ping(deadline);
  Release(std::move(conn));
  return st;
}

Result<QueryResult> PooledDB::Query(std::string_view sql, const std::vector<Value>& args, Deadline deadline) {
  DS_ASSIGN_OR_RETURN(auto conn, Acquire(deadline));
  auto r = conn->Query(sql, args);
  Release(std::move(conn));
  return r;
}

Result<ExecResult> PooledDB::Exec(std::string_view sql, const std::vector<Value>& args, Deadline deadline) {
  DS_ASSIGN_OR_RETURN(auto conn, Acquire(deadline));
  auto r = conn->Exec(sql, args);
  Release(std::move(conn));
  return r;
}

void PooledDB::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  sweep_cv_.notify_all();
  idle.clear();
}

int PooledDB::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace ds::sqldb::detail
