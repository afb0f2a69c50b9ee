// The HTTP/1.1 server: Boost.Beast on a few event loops, each an io_context run by one thread, with the
// connections spread over them. Keep-alive, limits on header and body size, an idle/read timeout, and a
// graceful stop that lets requests in flight finish before the connections close.
//
// Where handlers run. Every crossing between threads wakes a sleeping thread, and on a busy server those
// wakes cost more than the requests themselves (measured: three fifths of the frame's time went to futex
// waits and wakes when every request went from its I/O thread to a worker pool and back). So a request
// stays on its connection's loop thread unless its handler may block: the engine prepares it there
// (routing, the token check and the rate limit, whose Redis round trips go over the loop's own pipelined
// connections) and says where the handler runs. Handlers that answer from memory run on the loop; those
// that wait on a database, an upstream or a script go to the worker pool, sized for blocking work, so they
// never stall the accept loop or the other connections of their loop. Start/Stop from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/deadline.h"
#include "common/loop_ref.h"
#include "common/result.h"
#include "http/context.h"

namespace ds::http {

struct ServerOptions {
  std::string host;     // empty: all interfaces; an IPv6 address may be given with or without brackets
  int port = 0;         // 0: any free port (see HttpServer::port())
  int timeout_sec = 0;  // per-request deadline handed to handlers; 0: none
  int io_threads = 0;   // event loops (one thread each); 0: one per CPU
  int workers = 32;     // handler threads
  size_t body_limit = 32u << 20;          // larger bodies are answered 413
  size_t header_limit = 64u << 10;        // larger header sections are answered 431
  std::chrono::seconds idle_timeout{75};  // keep-alive idle time and the limit for reading one request
  // How long Stop() waits for requests in flight; those still running then are cancelled (their
  // deadlines), and their error answers get a short while more.
  std::chrono::seconds stop_grace{30};
  size_t max_connections = 10000;  // connections beyond it are closed as soon as accepted
};

// Where a prepared request goes on.
enum class Placement {
  kInline,    // its handler never blocks: run it on the connection's I/O thread
  kWorker,    // its handler may block: run it on the worker pool
  kAnswered,  // refused before its body is read: ctx.res holds the answer
};

// What the server calls for every request.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // On the connection's I/O thread once the request's head is read: ctx.req has the method, target,
  // headers and peer, and `has_body` says whether a body follows (not read yet). Prepares the request
  // and calls `ready` exactly once on the same thread, at once or when the asynchronous work it started
  // on `loop` completes. Must never block.
  virtual void Prepare(Context& ctx, bool has_body, const LoopRef& loop,
                       std::function<void(Placement)> ready) = 0;
  // Runs the prepared request (body read, ctx.deadline set: the request's time limit, cancelled when a
  // stop has waited its grace) where Prepare said, and leaves the answer in ctx.res.
  virtual void Handle(Context& ctx) = 0;
  // A request that could not be read (too large, malformed): fill the error answer.
  virtual void Reject(int status, const std::string& reason, Response& res) = 0;
};

// "host:port", the host enclosed in "[" "]" when it contains ":".
std::string JoinHostPort(const std::string& host, int port);

class HttpServer {
 public:
  HttpServer(ServerOptions opts, std::shared_ptr<RequestSink> sink);
  ~HttpServer();  // stops when still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving in the background; returns the bound port.
  Result<int> Start();
  // Stops accepting, closes idle connections, waits (up to stop_grace) for requests in flight to be
  // answered, cancels the deadlines of those still running, then closes everything and joins the
  // threads. Idempotent.
  void Stop();

  int port() const;
  // Figures for the runtime endpoint.
  struct Stats {
    int io_threads;
    int workers;
    size_t open_connections;
    size_t requests_in_flight;
    uint64_t requests_total;
  };
  Stats stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ds::http
