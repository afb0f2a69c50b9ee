// Settings of the etcd client (App.Etcd), filled by the start-up wiring.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ds::etcd {

// The names of the client's operations, as its error hook reports them.
inline constexpr std::array<std::string_view, 9> kOperations = {
    "authenticate",       "range",      "put", "delete", "lease grant", "lease revoke", "lease keep-alive",
    "lease time-to-live", "member list"};

struct EtcdOptions {
  // "host:port", "http://host:port" or "https://host:port"; at least one.
  std::vector<std::string> endpoints;
  // Connect blocks until one endpoint is connected or this elapses; zero connects lazily (the first
  // call reports an unreachable cluster).
  std::chrono::milliseconds dial_timeout{0};
  // Empty: anonymous. Otherwise a token is obtained at connect and renewed when etcd rejects it.
  std::string username;
  std::string password;
  // Refresh of the endpoint list from the cluster's member list; zero: never.
  std::chrono::milliseconds auto_sync_interval{0};
  // Deadline of every single call, so a stalled cluster cannot hang a caller forever.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // Called with the operation's name (one of kOperations) whenever a call fails; may be empty. Must be cheap
  // and thread-safe (it runs on the caller's thread).
  std::function<void(std::string_view op)> on_error;
};

}  // namespace ds::etcd
