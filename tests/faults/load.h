// A bounded client load for the fault tests: a few threads, each sending one blocking HTTP request
// after another (a fresh connection each, so a refused connection is seen), every request with its own
// deadline. Every outcome is kept with its times, so a test can count what callers saw before, during
// and after a fault.
//   Load load(port, 4, [&] { return Request{"GET", "/ds/group", auth}; });
//   ... stop a server, wait, start it ...
//   auto all = load.Stop();
// Thread-safe: the outcomes are kept behind one lock.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ds::testing {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Outcome {
  Clock::time_point start, end;
  int status = 0;    // 0: no answer (refused, reset or past the deadline)
  std::string body;  // the answer, or what went wrong on the client side
  bool timed_out = false;

  bool Success() const { return status == 200; }
  // An error answer in the service's envelope: a JSON object with a numeric code and a message.
  bool CleanError() const {
    if (status < 400) return false;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("code") && j["code"].is_number() && j.contains("message") &&
           j["message"].is_string();
  }
  double Seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// One request on a fresh connection, within `deadline` for connecting, writing and reading.
inline Outcome Fetch(int port, const Request& r, std::chrono::milliseconds deadline) {
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  Outcome o;
  o.start = Clock::now();
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(deadline);
  stream.async_connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      [&](beast::error_code e) { ec = e; });
  ioc.run();
  ioc.restart();
  bhttp::request<bhttp::string_body> req;
  bhttp::response_parser<bhttp::string_body> parser;
  beast::flat_buffer buf;
  if (!ec) {
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : r.headers) req.insert(k, v);
    req.body() = r.body;
    req.prepare_payload();
    bhttp::async_write(stream, req, [&](beast::error_code e, size_t) { ec = e; });
    ioc.run();
    ioc.restart();
  }
  if (!ec) {
    parser.body_limit(16u << 20);
    bhttp::async_read(stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
    ioc.run();
  }
  o.end = Clock::now();
  if (ec) {
    o.timed_out = ec == beast::error::timeout;
    o.body = ec.message();
    return o;
  }
  o.status = static_cast<int>(parser.get().result_int());
  o.body = parser.get().body();
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return o;
}

class Load {
 public:
  Load(int port, int threads, std::function<Request()> next,
       std::chrono::milliseconds deadline = std::chrono::seconds(10))
      : port_(port), next_(std::move(next)), deadline_(deadline) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
          Outcome o = Fetch(port_, next_(), deadline_);
          // Spare a busy machine a spin of refused connects while the service is down.
          if (o.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          std::lock_guard<std::mutex> lock(mu_);
          outcomes_.push_back(std::move(o));
        }
      });
    }
  }
  ~Load() { Stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Stops sending, waits for the requests in flight and returns every outcome.
  std::vector<Outcome> Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return Outcomes();
  }
  std::vector<Outcome> Outcomes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_;
  }
  std::chrono::milliseconds deadline() const { return deadline_; }

 private:
  const int port_;
  const std::function<Request()> next_;
  const std::chrono::milliseconds deadline_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Outcome> outcomes_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// What callers saw in one stretch of time (requests started in [from, to)).
struct Tally {
  int total = 0, success = 0, clean_errors = 0, unanswered = 0, other = 0;
  double slowest = 0;
  std::string sample;        // one unexpected answer, for the failure message
  std::string error_sample;  // one clean error answer
  double Rate(double seconds) const { return seconds > 0 ? success / seconds : 0; }
};

inline Tally Count(const std::vector<Outcome>& all, Clock::time_point from, Clock::time_point to) {
  Tally t;
  for (const auto& o : all) {
    if (o.start < from || o.start >= to) continue;
    ++t.total;
    t.slowest = std::max(t.slowest, o.Seconds());
    if (o.Success()) {
      ++t.success;
    } else if (o.CleanError()) {
      ++t.clean_errors;
      if (t.error_sample.empty()) t.error_sample = std::to_string(o.status) + " " + o.body.substr(0, 200);
    } else {
      if (o.status == 0) {
        ++t.unanswered;
      } else {
        ++t.other;
      }
      if (t.sample.empty()) t.sample = std::to_string(o.status) + " " + o.body.substr(0, 300);
    }
  }
  return t;
}

inline std::string Describe(const Tally& t) {
  return "total " + std::to_string(t.total) + ", success " + std::to_string(t.success) + ", clean errors " +
         std::to_string(t.clean_errors) + ", unanswered " + std::to_string(t.unanswered) + ", other " +
         std::to_string(t.other) + ", slowest " + std::to_string(t.slowest) + " s" +
         (t.sample.empty() ? "" : ", e.g. " + t.sample) +
         (t.error_sample.empty() ? "" : ", an error: " + t.error_sample);
}

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace ds::testing
