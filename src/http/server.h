// The HTTP/1.1 server: Boost.Beast on a few I/O threads, with every request handled on a separate
// worker pool sized for blocking database work (an I/O thread never runs a handler). Keep-alive,
// limits on header and body size, an idle/read timeout, and a graceful stop that lets requests in
// flight finish before the connections close. Start/Stop from one thread; the sink is called
// concurrently from the workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/deadline.h"
#include "common/result.h"
#include "http/context.h"

namespace ds::http {

struct ServerOptions {
  std::string host;     // empty: all interfaces; an IPv6 address may be given with or without brackets
  int port = 0;         // 0: any free port (see HttpServer::port())
  int timeout_sec = 0;  // per-request deadline handed to handlers; 0: none
  int io_threads = 0;   // 0: one per CPU
  int workers = 32;     // handler threads
  size_t body_limit = 32u << 20;          // larger bodies are answered 413
  size_t header_limit = 64u << 10;        // larger header sections are answered 431
  std::chrono::seconds idle_timeout{75};  // keep-alive idle time and the limit for reading one request
  // How long Stop() waits for requests in flight; those still running then are cancelled (their
  // deadlines), and their error answers get a short while more.
  std::chrono::seconds stop_grace{30};
  size_t max_connections = 10000;  // connections beyond it are closed as soon as accepted
};

// What the server calls for every request (on a worker thread). The deadline carries the request's
// time limit (none when timeout_sec is 0) and is cancelled when a stop has waited its grace.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  virtual void Handle(Request& req, Response& res, const Deadline& deadline) = 0;
  // A request that could not be read (too large, malformed): fill the error answer.
  virtual void Reject(int status, const std::string& reason, Response& res) = 0;
  // Called with the method, target and headers of a request that has a body, before the body is read
  // (on a worker thread): false refuses it with `res`, and the body is never buffered. What the sink
  // leaves in head.admitted_token reaches Handle with the full request.
  virtual bool Admit(Request& head, Response& res) {
    (void)head;
    (void)res;
    return true;
  }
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
