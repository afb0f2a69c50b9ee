// A small HTTP/1.1 server on loopback for tests of outbound requests: it records every request it
// receives, counts the connections it accepted (to see reuse), and answers through a handler the test
// gives. Keep-alive; one thread per connection. Bodies need Content-Length (no chunked requests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ds::testing {

// One parsed request, as Serve records it and passes it to the handler. Header names keep their
// case and order of arrival, and a repeated header stays as separate entries.
struct UpstreamRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compared without regard to case); "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  // Counts repeated headers, which Header() would hide by returning the first; each comparison
  // adds 0 or 1.
  int HeaderCount(const std::string& name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0;
    return n;
  }
  // With no '?' in the target, find gives npos and substr returns it whole; "/a?x=1" gives "/a".
  std::string Path() const { return target.substr(0, target.find('?')); }
  // The result is "" both without a '?' and with one that ends the target.
  std::string Query() const {
    auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
};

// What the handler returns. Serve appends Content-Length from the body's size, so a handler that
// also sets it would send the header twice.
struct UpstreamAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpUpstream {
 public:
  using Handler = std::function<UpstreamAnswer(const UpstreamRequest&)>;

  explicit HttpUpstream(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is set, since the thread uses this
    // object at once.
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HttpUpstream() {
    // The flag is set before the shutdown, which wakes an accept that is blocked, so the acceptor
    // leaves its loop.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After this join no thread adds to open_ or workers_, so the steps below reach every
    // connection.
    acceptor_.join();
    {
      // Shutdown only wakes a worker blocked in recv; the worker closes its own descriptor. The
      // lock must be released before the joins, because Close takes it too.
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  // The threads hold a pointer to this object, so it cannot be copied.
  HttpUpstream(const HttpUpstream&) = delete;
  HttpUpstream& operator=(const HttpUpstream&) = delete;

  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts connections, not requests: two requests over one kept-alive connection leave it at 1.
  int Connections() const { return connections_; }
  std::vector<UpstreamRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Gives a default request, with empty fields, when nothing has been recorded.
  UpstreamRequest Last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? UpstreamRequest{} : requests_.back();
  }
  int CountPath(const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.Path() == path;
    return n;
  }
  // Forgets the requests but leaves the connection count as it is.
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void Accept() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      // Held over both pushes, so a worker that ends at once waits in Close until its descriptor
      // is in open_.
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    // Bytes received but not yet used. It outlives one request, so the start of a following
    // request read in the same chunk is kept.
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      UpstreamRequest req;
      std::string head = buf.substr(0, end);
      // The 4 is the length of the blank-line marker, so buf now starts with the body.
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4.
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      // pos stands on the line break before the next header, hence the +2. A head with no headers
      // has line_end npos and skips the loop.
      for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      while (buf.size() < length) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // Recorded before the answer goes out, so a client that has its reply finds the request
        // here. The lock ends before the handler runs, which may therefore call Requests() itself.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      UpstreamAnswer a = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      // One send may take only part of the answer, so the loop goes on from what was sent.
      // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
      // test.
      for (size_t sent = 0; sent < out.size();) {
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return Close(c);
        sent += static_cast<size_t>(n);
      }
    }
  }

  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // was closed and given to something else.
  void Close(int c) {
    std::lock_guard lock(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  // Called from the connection threads without a lock, so calls may overlap when clients use
  // several connections.
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<UpstreamRequest> requests_;  // guarded by mu_
  std::vector<int> open_;                  // guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_
};

}  // namespace ds::testing
