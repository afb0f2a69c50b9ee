// The client-connection pool behind every DB: at most max_open_conns connections, idle ones closed
// after max_idle_time by a sweeper thread, broken ones dropped. Drivers only supply Conn/Connector.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sqldb/db.h"

namespace ds::sqldb::detail {

// One client connection; used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Status Ping(Deadline deadline) = 0;
  virtual Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) = 0;
  // True once the connection is unusable (lost, protocol error); it is then closed, not reused.
  virtual bool Broken() const = 0;
};

using Connector = std::function<Result<std::unique_ptr<Conn>>(Deadline)>;

class PooledDB final : public DB {
 public:
  PooledDB(std::string driver, Connector connector, Options options);
  ~PooledDB() override;

  const std::string& driver() const override { return driver_; }
  Status Ping(Deadline deadline) override;
  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args, Deadline deadline) override;
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args, Deadline deadline) override;
  void Close() override;
  int OpenConnections() const override;

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  Result<std::unique_ptr<Conn>> Acquire(Deadline deadline);
  void Release(std::unique_ptr<Conn> conn);
  void SweepLocked(std::deque<Idle>* expired);
  void SweeperLoop();

  const std::string driver_;
  const Connector connector_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;        // a connection was released or the pool closed
  std::condition_variable sweep_cv_;  // wakes the sweeper at close
  std::deque<Idle> idle_;             // guarded by mu_; most recently used at the back
  int open_ = 0;                      // guarded by mu_: in use + idle + being opened
  bool closed_ = false;               // guarded by mu_
  std::thread sweeper_;
};

}  // namespace ds::sqldb::detail
