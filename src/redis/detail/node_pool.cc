/*
 * Lends connections to one server and caps how many exist. Do borrows through Acquire, which
 * reuses an idle connection, dials a new one or waits, and gives it back through Release. open_
 * counts idle, lent and dialling connections, so each path that drops one must lower it and wake a
 * waiter.
 */
#include "redis/detail/node_pool.h"

#include <fmt/format.h>

namespace ds::redis::detail {

NodePool::NodePool(std::string addr, ConnSettings settings, int max_open)
    : addr_(std::move(addr)), settings_(std::move(settings)), max_open_(max_open > 0 ? max_open : 1) {}

NodePool::~NodePool() {
  Close();
}

void NodePool::Close() {
  // Declared outside the locked block so the connections are destroyed after mu_ is released.
  std::vector<std::unique_ptr<Conn>> drop;
  {
    MutexLock lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  freed_.NotifyAll();
}

Result<std::unique_ptr<Conn>> NodePool::Acquire(bool* reused) {
  {
    UniqueLock lock(mu_);
    // Waiting for a free connection is bounded like a read, plus a second.
    auto deadline = std::chrono::steady_clock::now() + settings_.read_timeout + std::chrono::seconds(1);
    for (;;) {
      if (closed_) return Error::Plain("redis: client is closed");
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        *reused = true;
        return c;
      }
      if (open_ < max_open_) {
        // The place is claimed before dialling, which runs without the lock, so concurrent callers
        // cannot exceed max_open_.
        ++open_;
        break;
      }
      if (freed_.WaitUntil(mu_, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= max_open_) {
        return Error::Plain("redis: connection pool timeout");
      }
    }
  }
  *reused = false;
  auto conn = Conn::Dial(addr_, settings_);
  if (!conn.ok()) {
    {
      MutexLock lock(mu_);
      // A failed dial gives its place back, or the pool would shrink with each failure.
      --open_;
    }
    freed_.NotifyOne();
  }
  return conn;
}

void NodePool::Release(std::unique_ptr<Conn> conn) {
  {
    MutexLock lock(mu_);
    if (closed_ || conn->broken()) {
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.NotifyOne();
}

Result<Reply> NodePool::Do(const std::vector<std::string>& argv, bool asking) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    DS_ASSIGN_OR_RETURN(auto conn, Acquire(&reused));
    auto r = asking ? conn->DoAsking(argv) : conn->Do(argv);
    bool retry = !r.ok() && reused && conn->closed_by_server() && attempt == 0;
    Release(std::move(conn));
    if (!retry) return r;
  }
}

}  // namespace ds::redis::detail
