// The client-connection pool behind every DB: at most max_open_conns connections, at most
// max_idle_conns kept idle, idle ones closed after max_idle_time by a task on the shared timer,
// connections past max_lifetime and broken ones dropped. Drivers only supply Conn/Connector.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "common/thread_annotations.h"
#include "sqldb/db.h"

namespace ds::sqldb::detail {

// One client connection; used by one thread at a time. Statements end when the deadline expires or
// is cancelled.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Status Ping(const Deadline& deadline) = 0;
  // Streams the rows to the reader; an error of the reader cancels the statement (see RowReader).
  virtual Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                           RowReader& reader) = 0;
  // The whole result, collected from QueryEach.
  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline);
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                                  const Deadline& deadline) = 0;
  // True once the connection must not be reused (lost, protocol error, left inside a transaction);
  // it is then closed.
  virtual bool Broken() const = 0;
};

using Connector = std::function<Result<std::unique_ptr<Conn>>(const Deadline&)>;

class PooledDB final : public DB, public std::enable_shared_from_this<PooledDB> {
 public:
  PooledDB(std::string driver, Connector connector, Options options);
  ~PooledDB() override;

  const std::string& driver() const override { return driver_; }
  Status Ping(const Deadline& deadline) override;
  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args,
                            const Deadline& deadline) override;
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                          const Deadline& deadline) override;
  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                   RowReader& reader) override;
  Result<std::unique_ptr<Session>> Pin(const Deadline& deadline) override;
  void Close() override;
  int OpenConnections() const override;

  struct Lease {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
  };
  Result<Lease> Acquire(const Deadline& deadline);
  void Release(Lease lease);

 private:
  struct Idle {
    Lease lease;
    std::chrono::steady_clock::time_point since;
  };
  bool TooOld(std::chrono::steady_clock::time_point born) const;
  void Sweep();

  const std::string driver_;
  const Connector connector_;
  const Options options_;
  std::shared_ptr<Timer> timer_;

  mutable Mutex mu_;
  CondVar cv_;                             // a connection was released or the pool closed
  std::deque<Idle> idle_ GUARDED_BY(mu_);  // most recently used at the back
  int open_ GUARDED_BY(mu_) = 0;           // in use + idle + being opened
  bool closed_ GUARDED_BY(mu_) = false;
  std::uint64_t sweep_task_ = 0;
};

}  // namespace ds::sqldb::detail
