// A pool of driver connections with the limits of database/sql: at most max_open connections exist
// (0: unlimited; callers wait, bounded by their Ctx), at most max_idle are kept idle (0: none),
// connections older than max_lifetime are closed instead of reused (0: never).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "metadb/ctx.h"
#include "metadb/detail/conn.h"

namespace ds::metadb::detail {

class Pool {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;
  struct Limits {
    int max_open = 0;
    int max_idle = 0;
    std::chrono::seconds max_lifetime{0};
  };

  Pool(Opener opener, Limits limits) : opener_(std::move(opener)), limits_(limits) {}
  ~Pool() { Close(); }

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born)
        : pool_(pool), conn_(std::move(conn)), born_(born) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      Reset();
      pool_ = o.pool_;
      conn_ = std::move(o.conn_);
      born_ = o.born_;
      return *this;
    }
    ~Lease() { Reset(); }
    Conn* get() const { return conn_.get(); }
    Conn* operator->() const { return conn_.get(); }

   private:
    void Reset() {
      if (pool_ && conn_) pool_->Release(std::move(conn_), born_);
      pool_ = nullptr;
    }
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  Result<Lease> Acquire(const Ctx& ctx);
  void Close();

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
  };
  void Release(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born);
  bool TooOld(std::chrono::steady_clock::time_point born) const;

  Opener opener_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // guarded by mu_
  int open_ = 0;           // guarded by mu_: connections handed out or idle
  bool closed_ = false;    // guarded by mu_
};

}  // namespace ds::metadb::detail
