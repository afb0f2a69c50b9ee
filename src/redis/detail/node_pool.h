// The connections to one server: at most `max_open` at a time, idle ones reused. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "redis/detail/connection.h"

namespace ds::redis::detail {

class NodePool {
 public:
  NodePool(std::string addr, ConnSettings settings, int max_open);
  ~NodePool();

  // Runs one command on a pooled connection (ASKING first when `asking`). A reused connection that
  // the server had already closed is replaced once, since nothing ran on it.
  Result<Reply> Do(const std::vector<std::string>& argv, bool asking = false);

  // Drops the idle connections; later calls fail, connections in use are dropped on return.
  void Close();

  const std::string& addr() const { return addr_; }

 private:
  Result<std::unique_ptr<Conn>> Acquire(bool* reused);
  void Release(std::unique_ptr<Conn> conn);

  const std::string addr_;
  const ConnSettings settings_;
  const int max_open_;

  Mutex mu_;
  CondVar freed_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // idle plus handed out plus being dialled
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ds::redis::detail
