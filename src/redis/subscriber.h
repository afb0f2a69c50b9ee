// Subscriber: listens to one Redis channel on a connection of its own, on a thread of its own, and
// keeps listening: a lost connection is dialled again (the addresses in turn) until Stop().
//
// Pub/Sub messages of a Redis Cluster reach every node, so in a cluster any reachable node will do.
// `on_state(true)` is called once the subscription is confirmed, `on_state(false)` when it is lost;
// messages published while no subscription stands are not delivered, which is why the owner learns
// of both. Both callbacks run on the subscriber's thread, one at a time.
//
//   Subscriber sub({.addrs = {"127.0.0.1:6379"}, .channel = "ds:cache"},
//                  [](std::string_view payload) { ... }, [](bool subscribed) { ... });
//   ...
//   sub.Stop();  // also done by the destructor
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "redis/options.h"

namespace ds::redis {

namespace detail {
class Conn;
}  // namespace detail

struct SubscriberOptions {
  std::vector<std::string> addrs;  // "host:port"; tried in turn
  std::string password;
  std::string channel;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds retry{500};  // pause after a failed dial or a lost connection
};

class Subscriber {
 public:
  using OnMessage = std::function<void(std::string_view payload)>;
  using OnState = std::function<void(bool subscribed)>;

  // Starts the thread; the first dial happens there.
  Subscriber(SubscriberOptions options, OnMessage on_message, OnState on_state);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Ends the subscription and joins the thread. Idempotent.
  void Stop();

 private:
  void Run();
  // Reads messages until the connection fails or Stop(); returns after on_state(false) if it had
  // subscribed.
  void Listen(const std::string& addr);
  bool Stopping();

  const SubscriberOptions options_;
  const OnMessage on_message_;
  const OnState on_state_;
  Mutex mu_;
  CondVar stop_cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  detail::Conn* conn_ GUARDED_BY(mu_) = nullptr;  // the connection being read, for Stop to interrupt
  std::thread thread_;
};

}  // namespace ds::redis
