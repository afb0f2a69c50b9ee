// HttpClient sends the outbound requests of "http" interfaces with libcurl. Connections are reused:
// finished easy handles (each with its live connections) go back to a small pool, and DNS answers and
// TLS sessions are shared among them. Every request runs under its own whole-request timeout and the
// caller's deadline, follows a bounded number of redirects, speaks only http and https (redirects
// included), and refuses answers larger than the configured bound. Before anything is sent the request
// text is checked (allowed methods, no line breaks in the request line or headers); every connection,
// redirects included, goes only to addresses the egress policy allows, judged on the resolved address;
// a redirect to another origin drops the request's credentials. Send blocks the calling thread: call it
// from a worker, never from an I/O thread. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"
#include "egress/policy.h"

namespace ds::invoke {

// Header names compare without regard to case; setting a name again replaces the earlier entry.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  int timeout_sec = 30;
  std::map<std::string, std::string> query;  // appended to the URL, URL-encoded
  HeaderMap headers;
  std::optional<BasicAuth> basic_auth;
  std::optional<std::string> body;  // none: no body
  // The caller's deadline: the request ends by it (and when it is cancelled) whatever timeout_sec says.
  Deadline deadline = Deadline::Background();
  // Headers and query parameters that carry credentials: a redirect to another origin drops them, as
  // it drops basic_auth and the standard credential headers (Authorization, Cookie, ...).
  std::vector<std::string> credential_headers;
  std::vector<std::string> credential_query;
};

struct InboundResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, every value in order
  std::string body;
};

struct HttpClientOptions {
  std::size_t max_body_bytes = std::size_t{16} << 20;  // 0: no bound
  int max_redirects = 5;                               // 0: redirects are not followed
  std::size_t max_idle_handles = 64;                   // pooled easy handles kept between calls
  // Sent as User-Agent unless the request sets one (upstreams see who calls them); empty: none.
  std::string user_agent;
  // Where requests may connect; null: anywhere (tests of the client alone).
  std::shared_ptr<const egress::EgressPolicy> egress;
};

// Business codes of the refusals Send answers with (400).
inline constexpr int kCodeEgressRefused = 160030060;
inline constexpr int kCodeUnsafeRequestText = 160030061;
inline constexpr int kCodeMethodNotAllowed = 160030062;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure, a timeout, a refused scheme or redirect, or an over-long answer is an error
  // whose text never carries the URL, the headers or the credentials; any HTTP status is a response.
  // A request the checks refuse (its text, its method, an address the egress policy does not allow)
  // is a response error with one of the codes above.
  Result<InboundResponse> Send(const OutboundRequest& req);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ds::invoke
