/*
 * Wraps a blocking hiredis context as a connection that sends commands and returns replies as
 * owned values. Dial parses the address, connects, sets the socket timeouts and logs in through
 * the same Do that callers use. Commands are queued by AppendArgv and go out when ReadReply asks
 * for an answer, so each queued command needs exactly one read to keep the stream in step. A
 * failed read goes through TransportError, which marks the connection broken so later sends are
 * refused.
 */
#include "redis/detail/connection.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace ds::redis::detail {
namespace {

// 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec below one million.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Strings are copied by length, so embedded zero bytes survive. Arrays recurse, and reply types
// without a case become Nil.
Reply Convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return Reply::String(std::string(r->str, r->len), Reply::Type::kStatus);
    case REDIS_REPLY_ERROR:
      return Reply::String(std::string(r->str, r->len), Reply::Type::kError);
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      Reply out;
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      return out;
    }
    default:
      return Reply::Nil();
  }
}

void AppendArgv(redisContext* ctx, const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  // hiredis formats the command into its own output buffer, so the pointers into argv need to last
  // only for this call.
  redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data());
}

}  // namespace

Reply ConvertReply(const void* hiredis_reply) {
  return Convert(static_cast<const redisReply*>(hiredis_reply));
}

ConnSettings SettingsFrom(const ClientOptions& o, int db) {
  ConnSettings s;
  s.password = o.password;
  s.db = db;
  s.dial_timeout = o.dial_timeout;
  s.read_timeout = o.read_timeout;
  s.write_timeout = o.write_timeout;
  return s;
}

Result<std::pair<std::string, int>> SplitAddr(const std::string& addr) {
  // The last colon separates the port, so the colons inside `[::1]:6379` stay with the host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return Error::Plain(fmt::format("address {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  int port = 0;
  for (size_t i = colon + 1; i < addr.size(); ++i) {
    char c = addr[i];
    // Checking port before the multiplication keeps it from overflowing on a long digit string: at
    // most 65535 * 10 + 9 is computed.
    if (c < '0' || c > '9' || port > 65535)
      return Error::Plain(fmt::format("address {}: invalid port", addr));
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return Error::Plain(fmt::format("address {}: invalid port", addr));
  return std::make_pair(host, port);
}

Conn::~Conn() {
  if (ctx_) redisFree(ctx_);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const ConnSettings& s) {
  // hiredis writes with write(2): a server that closed the connection would raise SIGPIPE and end
  // the process instead of failing the one command.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  DS_ASSIGN_OR_RETURN(auto hp, SplitAddr(addr));
  redisContext* ctx = redisConnectWithTimeout(hp.first.c_str(), hp.second, ToTimeval(s.dial_timeout));
  if (ctx == nullptr) return Error::Plain(fmt::format("dial tcp {}: out of memory", addr));
  // A failed connect still returns a context, which holds the error text and must be freed after
  // that text is copied.
  if (ctx->err) {
    std::string text = fmt::format("dial tcp {}: {}", addr, ctx->errstr);
    redisFree(ctx);
    return Error::Plain(std::move(text));
  }
  // hiredis has one timeout for both directions; set them apart on the socket itself.
  timeval rtv = ToTimeval(s.read_timeout), wtv = ToTimeval(s.write_timeout);
  setsockopt(ctx->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
  setsockopt(ctx->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));

  // From here conn owns ctx, so the early returns below free it through the destructor.
  std::unique_ptr<Conn> conn(new Conn(ctx, addr));
  // AUTH precedes SELECT because a server that requires a password refuses other commands until
  // login.
  if (!s.password.empty()) {
    DS_ASSIGN_OR_RETURN(Reply r, conn->Do({"AUTH", s.password}));
    if (r.IsError()) return Error::Plain(r.str);
  }
  if (s.db != 0) {
    DS_ASSIGN_OR_RETURN(Reply r, conn->Do({"SELECT", std::to_string(s.db)}));
    if (r.IsError()) return Error::Plain(r.str);
  }
  return conn;
}

// The descriptor is shut down but not closed, so its number cannot be reused while another thread
// is still reading from it.
void Conn::Interrupt() {
  ::shutdown(ctx_->fd, SHUT_RDWR);
}

void Conn::KeepAlive() {
  redisEnableKeepAlive(ctx_);
}

Error Conn::TransportError(const char* op) {
  broken_ = true;
  closed_by_server_ = ctx_->err == REDIS_ERR_EOF;
  std::string detail = ctx_->errstr;
  // An expired socket timeout surfaces as EAGAIN or EWOULDBLOCK, reported here as a timeout.
  if (ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) detail = "i/o timeout";
  return Error::Plain(fmt::format("{} tcp {}: {}", op, addr_, detail));
}

Result<Reply> Conn::ReadReply() {
  void* raw = nullptr;
  // redisGetReply flushes the queued output before it waits, so write failures are also reported
  // as `read`.
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return TransportError("read");
  auto* r = static_cast<redisReply*>(raw);
  Reply out = Convert(r);
  // Freed only after Convert has copied everything out of it.
  freeReplyObject(r);
  return out;
}

Result<Reply> Conn::Do(const std::vector<std::string>& argv) {
  if (broken_) return Error::Plain(fmt::format("redis: connection to {} is broken", addr_));
  AppendArgv(ctx_, argv);
  return ReadReply();
}

Result<Reply> Conn::DoAsking(const std::vector<std::string>& argv) {
  if (broken_) return Error::Plain(fmt::format("redis: connection to {} is broken", addr_));
  AppendArgv(ctx_, {"ASKING"});
  AppendArgv(ctx_, argv);
  DS_ASSIGN_OR_RETURN(Reply asking, ReadReply());
  DS_ASSIGN_OR_RETURN(Reply r, ReadReply());
  // Checked after both reads: returning earlier would leave the command's reply unread, to be
  // taken as the answer to the next command.
  if (asking.IsError()) return asking;
  return r;
}

}  // namespace ds::redis::detail
