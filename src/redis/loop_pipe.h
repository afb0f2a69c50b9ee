// One pipelined connection to a Redis server, owned by one event-loop thread (an io_context run by a
// single thread). The commands of the requests that thread serves are written back to back (those sent
// while a write is in flight go out together in the next one) and their replies are matched in order,
// so a command costs a few bytes on a socket the loop already polls and no thread hand-off.
//
// Everything, Send included, runs on the loop's thread; the callbacks are called there too, possibly
// from inside Send (a connection that failed a moment ago fails new commands at once for a while, so a
// dead server is not dialled on every request). Transport failures (dial, write, read, the reply
// timeout, a closed pipe) fail every command waiting on the connection with an error and close it; the
// next command after the back-off dials again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/loop_ref.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "redis/reply.h"

namespace ds::redis {

struct PipeSettings {
  std::string addr;  // "host:port"
  std::string password;
  int db = 0;
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};  // a reply must arrive this soon after its command
  std::chrono::milliseconds retry_after_failure{1000};
};

class LoopPipe {
 public:
  using Callback = std::function<void(Result<Reply>)>;

  LoopPipe(boost::asio::io_context& loop, PipeSettings settings);
  ~LoopPipe();  // on the loop's thread, or after the loop stopped; waiting callbacks are dropped
  LoopPipe(const LoopPipe&) = delete;
  LoopPipe& operator=(const LoopPipe&) = delete;

  void Send(const std::vector<std::string_view>& argv, Callback done);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// The pipe of `loop` to the server of `settings` (made on first use). The pipes belong to the loop's
// io_context and go with it, before its sockets' service, so no pipe outlives its loop. Takes the
// io_context's service lock: callers on a hot path keep the reference (see GcraLimiter).
LoopPipe& LoopPipeFor(boost::asio::io_context& loop, const PipeSettings& settings);

// The pipes of every loop to a fixed list of servers. After the first use on a loop, finding one takes
// no lock: slot i caches the pipes of the loop with index i and is read and replaced only by that loop's
// thread (a loop with a new serial replaces the slot).
class PipeDirectory {
 public:
  explicit PipeDirectory(std::vector<PipeSettings> servers) : servers_(std::move(servers)) {}
  // The loop's pipe to servers[i]; null for an index out of range or a loop without a context. On the
  // loop's thread.
  LoopPipe* For(const LoopRef& loop, size_t i);

 private:
  struct LoopPipes {
    uint64_t serial = 0;
    std::vector<LoopPipe*> by_server;  // owned by the loop
  };
  static constexpr size_t kLoopSlots = 64;

  const std::vector<PipeSettings> servers_;
  std::array<std::atomic<const LoopPipes*>, kLoopSlots> slots_{};
  Mutex mu_;
  std::vector<std::unique_ptr<LoopPipes>> store_ GUARDED_BY(mu_);  // owns what the slots point to
};

}  // namespace ds::redis
