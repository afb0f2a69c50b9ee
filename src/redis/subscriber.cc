/*
 * Runs a thread that subscribes to a channel and passes each message to a callback until told to
 * stop. Run dials one address after another and Listen serves a connection until it fails, with a
 * pause between attempts. stop_ and conn_ are shared with the stopping thread under mu_, which
 * lets Stop break a blocked read as well as the pause.
 */
#include "redis/subscriber.h"

#include <utility>

#include "common/log.h"
#include "redis/detail/connection.h"

namespace ds::redis {

Subscriber::Subscriber(SubscriberOptions options, OnMessage on_message, OnState on_state)
    : options_(std::move(options)), on_message_(std::move(on_message)), on_state_(std::move(on_state)) {
  thread_ = std::thread([this] { Run(); });
}

Subscriber::~Subscriber() {
  Stop();
}

void Subscriber::Stop() {
  {
    MutexLock l(mu_);
    stop_ = true;
    if (conn_) conn_->Interrupt();
    stop_cv_.NotifyAll();
  }
  // Joined outside the lock, because the thread needs mu_ to see stop_ and finish.
  if (thread_.joinable()) thread_.join();
}

bool Subscriber::Stopping() {
  MutexLock l(mu_);
  return stop_;
}

void Subscriber::Run() {
  size_t next = 0;
  while (!Stopping()) {
    if (!options_.addrs.empty()) {
      Listen(options_.addrs[next % options_.addrs.size()]);
      ++next;
    }
    MutexLock l(mu_);
    stop_cv_.WaitFor(mu_, options_.retry, [&]() REQUIRES(mu_) { return stop_; });
  }
}

void Subscriber::Listen(const std::string& addr) {
  detail::ConnSettings s;
  s.password = options_.password;
  s.dial_timeout = options_.dial_timeout;
  // No read timeout: a subscribed connection is quiet for as long as nothing changes. Stop() shuts
  // the socket down, and the kernel's keep-alive probes notice a server that vanished.
  s.read_timeout = std::chrono::milliseconds(0);
  auto dialled = detail::Conn::Dial(addr, s);
  if (!dialled.ok()) {
    log::Warn("Redis订阅连接失败: {}", dialled.error().Text());
    return;
  }
  std::unique_ptr<detail::Conn> conn = std::move(dialled).value();
  conn->KeepAlive();
  {
    MutexLock l(mu_);
    // Stop may have come during the dial, when conn_ was still null and there was nothing to
    // interrupt; checking stop_ and setting conn_ under one lock closes that gap.
    if (stop_) return;
    conn_ = conn.get();
  }
  bool subscribed = false;
  auto reply = conn->Do({"SUBSCRIBE", options_.channel});
  while (reply.ok()) {
    const Reply& r = reply.value();
    // ["subscribe", channel, count] confirms; ["message", channel, payload] carries one message.
    if (r.IsArray() && r.elements.size() == 3 && r.elements[0].str == "subscribe" && !subscribed) {
      subscribed = true;
      on_state_(true);
    } else if (r.IsArray() && r.elements.size() == 3 && r.elements[0].str == "message") {
      on_message_(r.elements[2].str);
    } else if (r.IsError()) {
      log::Warn("Redis订阅错误: {}", r.str);
      break;
    }
    reply = conn->Read();
  }
  if (!reply.ok() && !Stopping()) log::Warn("Redis订阅连接中断: {}", reply.error().Text());
  {
    // Cleared before conn is destroyed at the end of the function, so Stop cannot interrupt a
    // freed connection.
    MutexLock l(mu_);
    conn_ = nullptr;
  }
  if (subscribed) on_state_(false);
}

}  // namespace ds::redis
