/*
 * Sends commands from one event loop to Redis over a single non-blocking connection. Send formats
 * a command into out_ and queues its callback in waiting_; Flush writes the buffer, and ReadMore
 * and OnBytes parse the answers and hand each to the oldest callback. The first command dials,
 * Fail ends a connection and returns to the idle state, and the next Send after the back-off dials
 * again. Since a completion can arrive after its connection is gone, socket handlers compare the
 * conn_ they captured with the current one. LoopPipeFor keeps one pipe per address, database and
 * password on a loop, and PipeDirectory caches those pointers.
 */
#include "redis/loop_pipe.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <map>

#include "redis/detail/connection.h"

namespace ds::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class LoopPipe::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& loop, PipeSettings settings)
      : s_(std::move(settings)), socket_(loop), resolver_(loop), dial_timer_(loop), reply_timer_(loop) {}
  ~Impl() { FreeReader(); }

  void Send(const std::vector<std::string_view>& argv, Callback done) {
    if (state_ == State::kClosed) return done(Error::Plain("redis: client is closed"));
    if (state_ == State::kIdle && Clock::now() < retry_at_) return done(Error::Plain(last_error_));
    // Queued before dialling, so that a failure inside Connect, such as a malformed address,
    // reaches this command's callback too.
    Append(argv, std::move(done), false);
    if (state_ == State::kIdle) return Connect();
    if (state_ == State::kReady) {
      // Commands sent while the loop handles one batch of events go out in one write, after it.
      if (!flush_posted_) {
        flush_posted_ = true;
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
          self->flush_posted_ = false;
          self->Flush();
        });
      }
      ArmReplyTimer();
    }
  }

  // Drops the waiting callbacks without calling them: the loop is going away.
  void Close() {
    // The closed state also stops handlers that still run afterwards: Fail and Flush return at
    // once in it.
    state_ = State::kClosed;
    waiting_.clear();
    CloseSocket();
  }

 private:
  enum class State { kIdle, kConnecting, kReady, kClosed };
  struct Waiting {
    Callback done;
    Clock::time_point sent;
  };

  // Keeps out_ and waiting_ in step: a command's bytes and its callback go in at the same end,
  // because replies are matched to callbacks by order alone.
  void Append(const std::vector<std::string_view>& argv, Callback done, bool front) {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (auto a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    char* cmd = nullptr;
    long long n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
    if (n < 0) return done(Error::Plain("redis: out of memory"));
    Waiting w{std::move(done), Clock::now()};
    if (front) {
      out_.insert(0, cmd, static_cast<size_t>(n));
      waiting_.push_front(std::move(w));
    } else {
      out_.append(cmd, static_cast<size_t>(n));
      waiting_.push_back(std::move(w));
    }
    redisFreeCommand(cmd);
  }

  void Connect() {
    state_ = State::kConnecting;
    const uint64_t conn = ++conn_;
    auto hp = detail::SplitAddr(s_.addr);
    if (!hp.ok()) return Fail(hp.error().Text());
    dial_timer_.expires_after(s_.dial_timeout);
    dial_timer_.async_wait([self = shared_from_this(), conn](const boost::system::error_code& ec) {
      if (!ec && self->conn_ == conn && self->state_ == State::kConnecting) self->Fail("redis: dial timeout");
    });
    resolver_.async_resolve(
        hp->first, std::to_string(hp->second),
        [self = shared_from_this(), conn](const boost::system::error_code& ec,
                                          tcp::resolver::results_type r) {
          if (self->conn_ != conn || self->state_ != State::kConnecting) return;
          if (ec) return self->Fail("redis: dial " + self->s_.addr + ": " + ec.message());
          asio::async_connect(self->socket_, r,
                              [self, conn](const boost::system::error_code& ec2, const tcp::endpoint&) {
                                if (self->conn_ != conn || self->state_ != State::kConnecting) return;
                                if (ec2)
                                  return self->Fail("redis: dial " + self->s_.addr + ": " + ec2.message());
                                self->OnConnected();
                              });
        });
  }

  void OnConnected() {
    dial_timer_.cancel();
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // A half-parsed reply of the previous connection must not run into this one's bytes.
    FreeReader();
    reader_ = redisReaderCreate();
    if (reader_ == nullptr) return Fail("redis: out of memory");
    // The session's set-up goes in front of the commands already waiting.
    auto check = [self = weak_from_this()](const char* what) {
      return [self, what](Result<Reply> r) {
        auto s = self.lock();
        if (!s) return;
        if (!r.ok()) return;  // the failure has already been reported to every command
        if (r->IsError()) s->Fail(std::string("redis: ") + what + ": " + r->str);
      };
    };
    // Each front insert goes ahead of the last, so SELECT is added first and AUTH second to send
    // AUTH, SELECT, then the waiting commands.
    if (s_.db != 0) {
      const std::string db = std::to_string(s_.db);
      Append({"SELECT", db}, check("SELECT"), true);
    }
    if (!s_.password.empty()) Append({"AUTH", s_.password}, check("AUTH"), true);
    state_ = State::kReady;
    ReadMore();
    Flush();
    ArmReplyTimer();
  }

  void Flush() {
    // One write at a time: a second async_write on the socket could interleave its bytes with the
    // first. Commands added meanwhile stay in out_ until the handler calls Flush again.
    if (writing_ || out_.empty() || state_ != State::kReady) return;
    writing_ = true;
    // The handler's copy of the pointer keeps the bytes alive until the write completes; a
    // moved-from string has unspecified content, hence the clear.
    auto buf = std::make_shared<std::string>(std::move(out_));
    out_.clear();
    const uint64_t conn = conn_;
    asio::async_write(socket_, asio::buffer(*buf),
                      [self = shared_from_this(), buf, conn](const boost::system::error_code& ec, size_t) {
                        // writing_ may by now belong to a newer connection, so a stale completion
                        // must leave it alone.
                        if (self->conn_ != conn) return;
                        self->writing_ = false;
                        if (ec) return self->Fail("redis: write: " + ec.message());
                        self->Flush();
                      });
  }

  void ReadMore() {
    const uint64_t conn = conn_;
    socket_.async_read_some(asio::buffer(rbuf_),
                            [self = shared_from_this(), conn](const boost::system::error_code& ec, size_t n) {
                              if (self->conn_ != conn || self->state_ != State::kReady) return;
                              if (ec) return self->Fail("redis: read: " + ec.message());
                              self->OnBytes(n);
                            });
  }

  void OnBytes(size_t n) {
    const uint64_t conn = conn_;
    if (redisReaderFeed(reader_, rbuf_.data(), n) != REDIS_OK) return Fail("redis: protocol error");
    // One read can hold several replies or a part of one; a null reply means the reader needs more
    // bytes and keeps what it has.
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return Fail("redis: protocol error");
      if (raw == nullptr) break;
      Reply r = detail::ConvertReply(raw);
      freeReplyObject(raw);
      if (waiting_.empty()) return Fail("redis: reply without a command");
      // Taken out of the queue before the call, since the callback may Send or bring about Fail,
      // both of which change waiting_.
      Callback done = std::move(waiting_.front().done);
      waiting_.pop_front();
      done(std::move(r));
      // A callback may have failed the connection (a refused AUTH): stop reading this one.
      if (conn_ != conn || state_ != State::kReady) return;
    }
    ReadMore();
  }

  // One timer for the oldest waiting command; when it fires early (that command was answered) it is
  // set again for the one now oldest, so answers do not re-arm it.
  void ArmReplyTimer() {
    if (timer_armed_ || waiting_.empty()) return;
    timer_armed_ = true;
    reply_timer_.expires_at(waiting_.front().sent + s_.read_timeout);
    const uint64_t conn = conn_;
    reply_timer_.async_wait([self = shared_from_this(), conn](const boost::system::error_code& ec) {
      // Cleared before the checks, even for a cancelled wait, because Fail cancels the timer
      // without resetting this flag.
      self->timer_armed_ = false;
      if (ec || self->conn_ != conn || self->state_ != State::kReady) return;
      // With a 10 s timeout, a command sent at 0 s sets the timer for 10 s; if it is answered and
      // the oldest is then one sent at 4 s, the timer fires at 10 s, finds 14 s not reached and is
      // set for 14 s.
      if (!self->waiting_.empty() && self->waiting_.front().sent + self->s_.read_timeout <= Clock::now()) {
        return self->Fail("redis: i/o timeout");
      }
      self->ArmReplyTimer();
    });
  }

  // The new state is complete before the callbacks run, as they may call Send: it then meets the
  // back-off, and whatever it queues goes into the emptied waiting_ rather than the list being
  // walked.
  void Fail(const std::string& why) {
    if (state_ == State::kClosed) return;
    ++conn_;  // handlers of this connection still queued are ignored
    state_ = State::kIdle;
    last_error_ = why;
    retry_at_ = Clock::now() + s_.retry_after_failure;
    CloseSocket();
    std::deque<Waiting> failed;
    failed.swap(waiting_);
    out_.clear();
    writing_ = false;
    for (auto& w : failed) w.done(Error::Plain(why));
  }

  void CloseSocket() {
    boost::system::error_code ec;
    resolver_.cancel();
    dial_timer_.cancel();
    reply_timer_.cancel();
    socket_.close(ec);
  }

  void FreeReader() {
    if (reader_ != nullptr) redisReaderFree(reader_);
    reader_ = nullptr;
  }

  const PipeSettings s_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer dial_timer_;
  asio::steady_timer reply_timer_;
  State state_ = State::kIdle;
  uint64_t conn_ = 0;  // the current connection attempt; completions of older ones are ignored
  redisReader* reader_ = nullptr;
  std::string out_;              // formatted commands not yet handed to a write
  bool writing_ = false;         // a write is in flight
  bool flush_posted_ = false;    // a Flush is queued on the loop
  std::deque<Waiting> waiting_;  // sent or queued commands, oldest first
  std::array<char, 16384> rbuf_{};
  bool timer_armed_ = false;
  Clock::time_point retry_at_{};
  std::string last_error_;
};

LoopPipe::LoopPipe(asio::io_context& loop, PipeSettings settings)
    : impl_(std::make_shared<Impl>(loop, std::move(settings))) {}

LoopPipe::~LoopPipe() {
  impl_->Close();
}

void LoopPipe::Send(const std::vector<std::string_view>& argv, Callback done) {
  impl_->Send(argv, std::move(done));
}

namespace {

// The pipes of one io_context, touched only on its thread.
class PipeService : public asio::execution_context::service {
 public:
  using key_type = PipeService;
  static asio::execution_context::id id;
  explicit PipeService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override { pipes.clear(); }
  std::map<std::string, std::unique_ptr<LoopPipe>> pipes;
};
asio::execution_context::id PipeService::id;

}  // namespace

LoopPipe& LoopPipeFor(asio::io_context& loop, const PipeSettings& settings) {
  auto& svc = asio::use_service<PipeService>(loop);
  // The timeouts are not part of the key: settings that differ only there share the pipe made
  // first, with its timeouts.
  const std::string key = settings.addr + "\n" + std::to_string(settings.db) + "\n" + settings.password;
  auto& pipe = svc.pipes[key];
  if (!pipe) pipe = std::make_unique<LoopPipe>(loop, settings);
  return *pipe;
}

LoopPipe* PipeDirectory::For(const LoopRef& loop, size_t i) {
  if (i >= servers_.size() || loop.context == nullptr) return nullptr;
  if (loop.index >= kLoopSlots) return &LoopPipeFor(*loop.context, servers_[i]);
  const LoopPipes* cached = slots_[loop.index].load(std::memory_order_acquire);
  // A different serial means another loop has taken this index, and the cached pointers belong to
  // the earlier one.
  if (cached == nullptr || cached->serial != loop.serial) {
    auto fresh = std::make_unique<LoopPipes>();
    fresh->serial = loop.serial;
    for (const auto& s : servers_) fresh->by_server.push_back(&LoopPipeFor(*loop.context, s));
    cached = fresh.get();
    {
      // Slots are per loop, but store_ is shared by the threads of all loops, hence the lock.
      // Replaced entries stay in it until the directory is destroyed.
      MutexLock lock(mu_);
      store_.push_back(std::move(fresh));
    }
    slots_[loop.index].store(cached, std::memory_order_release);
  }
  return cached->by_server[i];
}

}  // namespace ds::redis
