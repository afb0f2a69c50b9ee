/*
 * Lends connections to callers and takes them back, keeping the number open within the limits.
 * Acquire reuses the oldest idle connection that is still usable, else reserves a slot and opens
 * one, else waits; the Lease it returns calls Release when it ends. The mutex covers only the
 * bookkeeping, while opening and closing connections, which may block on the network, happen
 * outside it.
 */
#include "metadb/detail/pool.h"

#include <vector>

namespace ds::metadb::detail {

bool Pool::TooOld(std::chrono::steady_clock::time_point born) const {
  return limits_.max_lifetime.count() > 0 && std::chrono::steady_clock::now() - born >= limits_.max_lifetime;
}

Result<Pool::Lease> Pool::Acquire(const Ctx& ctx) {
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Error::Plain("sql: database is closed");
      if (ctx.Done()) return Error::Plain(ctx.Reason());
      while (!idle_.empty()) {
        Idle idle = std::move(idle_.front());
        idle_.pop_front();
        if (TooOld(idle.born) || !idle.conn->Healthy()) {
          --open_;
          stale.push_back(std::move(idle.conn));
          continue;
        }
        lock.unlock();
        stale.clear();
        return Lease(this, std::move(idle.conn), idle.born);
      }
      if (limits_.max_open <= 0 || open_ < limits_.max_open) {
        // The slot is reserved before the lock is dropped, so threads opening at the same time
        // cannot exceed max_open. A failed open gives it back below.
        ++open_;
        break;
      }
      // Wake up now and then to notice cancellation; a release notifies sooner.
      auto wait = std::chrono::milliseconds(50);
      cv_.wait_for(lock, wait);
    }
  }
  stale.clear();
  auto conn = opener_();
  if (!conn.ok()) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return conn.error();
  }
  return Lease(this, std::move(conn).value(), std::chrono::steady_clock::now());
}

void Pool::Release(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born) {
  {
    std::lock_guard lock(mu_);
    // A connection returned after Close fails this test and is closed.
    if (!closed_ && conn->Healthy() && !TooOld(born) && static_cast<int>(idle_.size()) < limits_.max_idle) {
      idle_.push_back({std::move(conn), born});
      cv_.notify_one();
      return;
    }
    --open_;
    cv_.notify_one();
  }
  conn.reset();  // closed outside the lock
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Leased connections stay counted until their Release.
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
}

}  // namespace ds::metadb::detail
