#include "http/server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/thread_annotations.h"
#include "http/detail/wire.h"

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

// A body at least this big is freed on a worker once written.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;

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

  // One event loop: an io_context and the thread that runs it.
  struct Loop {
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    LoopRef ref;
  };

  Impl(ServerOptions opts, std::shared_ptr<RequestSink> sink)
      : opts_(std::move(opts)),
        sink_(std::move(sink)),
        workers_(static_cast<size_t>(std::max(1, opts_.workers))) {
    // Loops are told apart by serial across servers (clients cache per-loop connections).
    static std::atomic<uint64_t> serials{0};
    const int n = IoThreads(opts_);
    for (int i = 0; i < n; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->ref = LoopRef{&loop->ioc, static_cast<size_t>(i), ++serials};
      loops_.push_back(std::move(loop));
    }
    acceptor_.emplace(loops_[0]->ioc);
    accept_timer_.emplace(loops_[0]->ioc);
  }

  ~Impl() {
    Stop();
    // The sockets and timers on loop 0 go before the loops.
    accept_timer_.reset();
    acceptor_.reset();
  }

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

  // Declared first so they outlive the loops: sessions destroyed with an io_context unregister.
  mutable Mutex mu_;
  CondVar cv_;
  std::unordered_set<Session*> sessions_ GUARDED_BY(mu_);  // live connections

  const ServerOptions opts_;
  const std::shared_ptr<RequestSink> sink_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // After the loops: a handler still queued at destruction holds its connection, whose socket must go
  // before its loop.
  asio::thread_pool workers_;
  std::optional<tcp::acceptor> acceptor_;  // on loop 0
  // Used by the accept handler only (one accept is pending at a time).
  std::optional<asio::steady_timer> accept_timer_;
  std::chrono::milliseconds accept_backoff_{0};
  size_t next_loop_ = 0;  // loop of the next connection (accept handler only)
  std::atomic<bool> stopping_{false};
  // The parent of every request's deadline: cancelled when Stop() has waited its grace.
  const Deadline drain_ = Deadline::Background();
  std::atomic<size_t> in_flight_{0};
  std::atomic<uint64_t> total_{0};
  int port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

// A connection. Everything but the handler of a request placed on the worker pool runs on its loop's
// thread, so its members need no lock.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket, Loop& loop)
      : server_(server), loop_(loop), stream_(std::move(socket)) {}

  ~Session() { server_.Unregister(this); }

  void Begin() {
    server_.Register(this);
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = FormatEndpoint(ep);
    asio::dispatch(loop_.ioc, [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Called from Stop(): an idle connection is closed now, a busy one after its answer.
  void CloseIfIdle() {
    asio::post(loop_.ioc, [self = shared_from_this()] {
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
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& msg = parser_->get();
    ctx_ = std::make_shared<Context>();
    Request& req = ctx_->req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer_;
    has_body_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    Busy();
    stream_.expires_never();
    server_.sink_->Prepare(*ctx_, has_body_, loop_.ref,
                           [self = shared_from_this()](Placement p) { self->OnPrepared(p); });
  }

  void OnPrepared(Placement p) {
    placement_ = p;
    if (p == Placement::kAnswered) {
      // The body is never read (anonymous clients cannot make the server hold large ones), so the
      // connection cannot carry another request.
      if (has_body_)
        keep_alive_ = false;
      else
        keep_alive_ = parser_->get().keep_alive();
      return Write(parser_->get().version());
    }
    if (!has_body_) return Run();
    ContinueBody();
  }

  void ContinueBody() {
    auto& req = parser_->get();
    stream_.expires_after(server_.opts_.idle_timeout);
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      // Clients that wait for the interim answer would otherwise stall before sending the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_.socket(), asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec2, size_t) {
                          if (ec2) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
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
    if (!ctx_) ctx_ = std::make_shared<Context>();
    ctx_->res = Response{};
    server_.sink_->Reject(status, reason, ctx_->res);
    Busy();
    Write(11);
  }

  void OnRead(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    ctx_->req.body = std::move(parser_->get().body());
    Run();
  }

  void Run() {
    stream_.expires_never();
    const auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    // A child of the server's cancellation, so a stop that has waited its grace ends the request,
    // and a client that goes away ends this request alone.
    const Deadline own = server_.drain_.Child();
    ctx_->deadline =
        server_.opts_.timeout_sec > 0 ? own.Timeout(std::chrono::seconds(server_.opts_.timeout_sec)) : own;
    if (placement_ == Placement::kInline) {
      Handle(*ctx_);
      return Write(version_);
    }
    WatchClient(ctx_);
    asio::post(server_.workers_, [self = shared_from_this(), ctx = ctx_] {
      self->Handle(*ctx);
      asio::post(self->loop_.ioc, [self] { self->Write(self->version_); });
    });
  }

  // While a worker serves the request, the loop watches the connection: a client that closed it no
  // longer waits for the answer, so the request's deadline is cancelled and its statements, upstream
  // calls and scripts stop instead of running on for nobody. Bytes of a pipelined next request are
  // left for the next read.
  void WatchClient(std::shared_ptr<Context> ctx) {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), ctx](beast::error_code ec) {
          if (ec) return;
          char byte;
          const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            ctx->deadline.Cancel();
        });
  }

  void Handle(Context& ctx) {
    try {
      server_.sink_->Handle(ctx);
    } catch (const std::exception& e) {
      log::Error("[panic]: {}", e.what());
      ctx.res = Response{};
      server_.sink_->Reject(500, "服务器发生错误", ctx.res);
    }
  }

  // The answer's head and body, written together; the body is moved here, never copied.
  struct Wire {
    std::string head, body;
  };

  void Write(unsigned version) {
    if (server_.stopping_) keep_alive_ = false;
    auto wire = std::make_shared<Wire>();
    wire->head = detail::SerializeHead(ctx_->res, version, keep_alive_);
    if (detail::HasBody(ctx_->res)) wire->body = std::move(ctx_->res.body);
    ctx_.reset();
    stream_.expires_after(server_.opts_.idle_timeout);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire->head), asio::buffer(wire->body)};
    asio::async_write(stream_, buffers,
                      [self = shared_from_this(), wire](beast::error_code ec, size_t) mutable {
                        // Giving back the pages of a big body takes a while: a worker does it, not the loop.
                        if (wire->body.size() >= kLargeBody)
                          asio::post(self->server_.workers_, [w = std::move(wire)] {});
                        self->OnWrite(ec);
                      });
  }

  void OnWrite(beast::error_code ec) {
    Idle();
    if (ec || !keep_alive_ || server_.stopping_) return Close();
    ReadHeader();
  }

  void Busy() {
    if (busy_) return;
    busy_ = true;
    server_.in_flight_++;
    server_.total_++;
  }
  void Idle() {
    if (!busy_) return;
    busy_ = false;
    server_.in_flight_--;
  }

  void Close() {
    Idle();
    ctx_.reset();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Impl& server_;
  Loop& loop_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Context> ctx_;  // the request being served
  std::string peer_;
  Placement placement_ = Placement::kWorker;
  bool has_body_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool busy_ = false;  // a request is being prepared, handled or answered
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
      tcp::resolver resolver(loops_[0]->ioc);
      auto results = resolver.resolve(host, std::to_string(opts_.port), ec);
      if (ec || results.empty()) return Error::Plain("解析监听地址错误: " + JoinHostPort(host, opts_.port));
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(opts_.port));
    }
  }
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Plain("监听" + JoinHostPort(host, opts_.port) + "错误: " + ec.message());
  port_ = acceptor_->local_endpoint().port();
  started_ = true;
  Accept();
  for (auto& loop : loops_) {
    // Keeps the loop running while its connections all wait for workers (no pending I/O then).
    loop->work.emplace(loop->ioc.get_executor());
    Loop* l = loop.get();
    loop->thread = std::thread([l] { l->ioc.run(); });
  }
  return port_;
}

void HttpServer::Impl::Accept() {
  Loop& loop = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_->async_accept(loop.ioc, [this, &loop](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor_->is_open() || stopping_) return;
      // Out of descriptors (or memory) the next accept fails at once again: wait before retrying
      // instead of spinning, longer each time, until an accept succeeds.
      accept_backoff_ = std::min(std::max(accept_backoff_ * 2, std::chrono::milliseconds(10)),
                                 std::chrono::milliseconds(1000));
      log::Error("接受连接错误: {}, {}ms后重试", ec.message(), accept_backoff_.count());
      accept_timer_->expires_after(accept_backoff_);
      accept_timer_->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopping_ && acceptor_->is_open()) Accept();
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
      std::make_shared<Session>(*this, std::move(socket), loop)->Begin();
    }
    if (!stopping_) Accept();
  });
}

void HttpServer::Impl::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  asio::post(loops_[0]->ioc, [this] {
    beast::error_code ec;
    acceptor_->close(ec);
    accept_timer_->cancel();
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
  // The workers first: a handler still running posts its answer to its loop.
  workers_.join();
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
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
  s.io_threads = static_cast<int>(impl_->loops_.size());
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
