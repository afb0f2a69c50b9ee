#include "http/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/thread_annotations.h"

namespace ds::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

int IoThreads(const ServerOptions& o) {
  if (o.io_threads > 0) return o.io_threads;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

}  // namespace

class HttpServer::Impl {
 public:
  class Session;

  Impl(ServerOptions opts, std::shared_ptr<RequestSink> sink)
      : opts_(std::move(opts)),
        sink_(std::move(sink)),
        ioc_(IoThreads(opts_)),
        acceptor_(ioc_),
        workers_(static_cast<size_t>(std::max(1, opts_.workers))) {}

  ~Impl() { Stop(); }

  Result<int> Start();
  void Stop();
  void Accept();

  void Register(Session* s) {
    MutexLock lock(mu_);
    sessions_.insert(s);
  }
  void Unregister(Session* s) {
    MutexLock lock(mu_);
    sessions_.erase(s);
    cv_.NotifyAll();
  }

  // Declared first so they outlive the I/O objects: sessions destroyed with the io_context unregister.
  mutable Mutex mu_;
  CondVar cv_;
  std::unordered_set<Session*> sessions_ GUARDED_BY(mu_);  // live connections

  const ServerOptions opts_;
  const std::shared_ptr<RequestSink> sink_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  // Used by the accept handler only (one accept is pending at a time).
  asio::steady_timer accept_timer_{ioc_};
  std::chrono::milliseconds accept_backoff_{0};
  asio::thread_pool workers_;
  // Keeps the I/O threads running while every connection waits for a worker (no pending I/O then).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  std::atomic<bool> stopping_{false};
  // The parent of every request's deadline: cancelled when Stop() has waited its grace.
  const Deadline drain_ = Deadline::Background();
  std::atomic<size_t> in_flight_{0};
  std::atomic<uint64_t> total_{0};
  int port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), strand_(stream_.get_executor()) {}

  ~Session() { server_.Unregister(this); }

  void Begin() {
    server_.Register(this);
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = FormatEndpoint(ep);
    asio::dispatch(strand_, [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Called from Stop(): an idle connection is closed now, a busy one after its answer.
  void CloseIfIdle() {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->busy_) {
        beast::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.socket().close(ec);
      }
    });
  }

 private:
  void ReadHeader() {
    if (server_.stopping_) return Close();
    parser_.emplace();
    parser_->body_limit(server_.opts_.body_limit);
    parser_->header_limit(static_cast<std::uint32_t>(server_.opts_.header_limit));
    stream_.expires_after(server_.opts_.idle_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        asio::bind_executor(
            strand_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); }));
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    // A body is only buffered for a request the engine would serve: one without a valid token is
    // answered now, so anonymous clients cannot make the server hold large bodies.
    if (parser_->chunked() || parser_->content_length().value_or(0) > 0) {
      auto head = std::make_shared<Request>();
      head->method = std::string(req.method_string());
      head->target = std::string(req.target());
      for (const auto& f : req) head->headers.Add(std::string(f.name_string()), std::string(f.value()));
      head->peer = peer_;
      stream_.expires_never();
      asio::post(server_.workers_, [self = shared_from_this(), head] {
        auto res = std::make_shared<Response>();
        bool admitted = true;
        try {
          admitted = self->server_.sink_->Admit(*head, *res);
        } catch (const std::exception& e) {
          log::Error("[panic]: {}", e.what());
          admitted = true;  // the full request path reports it
        }
        asio::post(self->strand_, [self, res, admitted, token = head->admitted_token]() mutable {
          self->admitted_token_ = std::move(token);
          if (admitted) return self->ContinueBody();
          self->keep_alive_ = false;
          self->Write(std::move(res), self->parser_->get().version());
        });
      });
      return;
    }
    ContinueBody();
  }

  void ContinueBody() {
    auto& req = parser_->get();
    stream_.expires_after(server_.opts_.idle_timeout);
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      // Clients that wait for the interim answer would otherwise stall before sending the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(
          stream_.socket(), asio::buffer(kContinue),
          asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec2, size_t) {
            if (ec2) return self->Close();
            self->ReadBody();
          }));
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->OnRead(ec);
                      }));
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return Reject(413, "请求体过大");
    if (ec == bhttp::error::header_limit) return Reject(431, "请求头过大");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Reject(400, "请求格式错误: " + ec.message());
    }
    Close();
  }

  void Reject(int status, const std::string& reason) {
    // The connection's state is unknown after a failed read: answer and close.
    keep_alive_ = false;
    auto res = std::make_shared<Response>();
    server_.sink_->Reject(status, reason, *res);
    Write(std::move(res), 11);
  }

  void OnRead(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    stream_.expires_never();
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(msg.body());
    req->peer = peer_;
    req->admitted_token = std::move(admitted_token_);
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    busy_ = true;
    server_.in_flight_++;
    server_.total_++;
    // Shares the server's cancellation, so a stop that has waited its grace ends the request.
    const Deadline deadline = server_.opts_.timeout_sec > 0
                                  ? server_.drain_.Timeout(std::chrono::seconds(server_.opts_.timeout_sec))
                                  : server_.drain_;
    asio::post(server_.workers_, [self = shared_from_this(), req, deadline] {
      auto res = std::make_shared<Response>();
      try {
        self->server_.sink_->Handle(*req, *res, deadline);
      } catch (const std::exception& e) {
        log::Error("[panic]: {}", e.what());
        *res = Response{};
        self->server_.sink_->Reject(500, "服务器发生错误", *res);
      }
      asio::post(self->strand_, [self, res]() mutable { self->Write(std::move(res), self->version_); });
    });
  }

  void Write(std::shared_ptr<Response> res, unsigned version) {
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(version);
    msg->result(static_cast<unsigned>(res->status));
    for (auto& f : res->headers.fields()) msg->insert(f.name, f.value);
    msg->body() = std::move(res->body);
    if (server_.stopping_) keep_alive_ = false;
    msg->keep_alive(keep_alive_);
    msg->prepare_payload();
    stream_.expires_after(server_.opts_.idle_timeout);
    bhttp::async_write(
        stream_, *msg,
        asio::bind_executor(
            strand_, [self = shared_from_this(), msg](beast::error_code ec, size_t) { self->OnWrite(ec); }));
  }

  void OnWrite(beast::error_code ec) {
    if (busy_) {
      busy_ = false;
      server_.in_flight_--;
    }
    if (ec || !keep_alive_ || server_.stopping_) return Close();
    ReadHeader();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Impl& server_;
  beast::tcp_stream stream_;
  asio::strand<asio::any_io_executor> strand_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<const auth::TokenClaims> admitted_token_;  // the admission's verdict for this request
  std::string peer_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool busy_ = false;  // a request is being handled or answered (touched on the strand only)
};

Result<int> HttpServer::Impl::Start() {
  beast::error_code ec;
  std::string host = opts_.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(opts_.port));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, std::to_string(opts_.port), ec);
      if (ec || results.empty()) return Error::Plain("解析监听地址错误: " + JoinHostPort(host, opts_.port));
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(opts_.port));
    }
  }
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Plain("监听" + JoinHostPort(host, opts_.port) + "错误: " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  started_ = true;
  work_.emplace(ioc_.get_executor());
  Accept();
  for (int i = 0; i < IoThreads(opts_); ++i) io_threads_.emplace_back([this] { ioc_.run(); });
  return port_;
}

void HttpServer::Impl::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor_.is_open() || stopping_) return;
      // Out of descriptors (or memory) the next accept fails at once again: wait before retrying
      // instead of spinning, longer each time, until an accept succeeds.
      accept_backoff_ = std::min(std::max(accept_backoff_ * 2, std::chrono::milliseconds(10)),
                                 std::chrono::milliseconds(1000));
      log::Error("接受连接错误: {}, {}ms后重试", ec.message(), accept_backoff_.count());
      accept_timer_.expires_after(accept_backoff_);
      accept_timer_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopping_ && acceptor_.is_open()) Accept();
      });
      return;
    }
    accept_backoff_ = std::chrono::milliseconds(0);
    size_t open;
    {
      MutexLock lock(mu_);
      open = sessions_.size();
    }
    if (open >= opts_.max_connections) {
      // Closed at once: a client over the cap gets a reset rather than a connection that is never read.
      socket.close(ec);
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(*this, std::move(socket))->Begin();
    }
    if (!stopping_) Accept();
  });
}

void HttpServer::Impl::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  asio::post(ioc_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    accept_timer_.cancel();
  });
  // Idle connections are closed at once and busy ones after their answer; the close is repeated
  // until all are gone, so a connection that was between two states when we looked is not missed.
  auto give_up = std::chrono::steady_clock::now() + opts_.stop_grace;
  bool cancelled = false;
  for (;;) {
    std::vector<std::shared_ptr<Session>> live;
    {
      MutexLock lock(mu_);
      // A session leaves the set in its destructor; one being destroyed gives no pointer here.
      for (Session* s : sessions_) {
        if (auto sp = s->weak_from_this().lock()) live.push_back(std::move(sp));
      }
    }
    for (auto& s : live) s->CloseIfIdle();
    live.clear();
    UniqueLock lock(mu_);
    if (cv_.WaitFor(mu_, std::chrono::milliseconds(100),
                    [this]() REQUIRES(mu_) { return sessions_.empty(); }))
      break;
    const auto now = std::chrono::steady_clock::now();
    if (now < give_up) continue;
    if (cancelled) break;
    // The grace is over: requests still running are cancelled (their statements and calls end),
    // and their error answers get a short while to be written before the connections close.
    log::Warn("停止HTTP服务: {}个请求超过等待时间, 已取消", in_flight_.load());
    drain_.Cancel();
    cancelled = true;
    give_up = now + std::chrono::seconds(2);
  }
  work_.reset();
  ioc_.stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
  workers_.join();
}

HttpServer::HttpServer(ServerOptions opts, std::shared_ptr<RequestSink> sink)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(sink))) {}
HttpServer::~HttpServer() {
  Stop();
}
Result<int> HttpServer::Start() {
  return impl_->Start();
}
void HttpServer::Stop() {
  impl_->Stop();
}
int HttpServer::port() const {
  return impl_->port_;
}

HttpServer::Stats HttpServer::stats() const {
  Stats s{};
  s.io_threads = IoThreads(impl_->opts_);
  s.workers = std::max(1, impl_->opts_.workers);
  {
    MutexLock lock(impl_->mu_);
    s.open_connections = impl_->sessions_.size();
  }
  s.requests_in_flight = impl_->in_flight_;
  s.requests_total = impl_->total_;
  return s;
}

}  // namespace ds::http
