// Settings of a Redis client, filled by the wiring from the service configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ds::redis {

struct ClientOptions {
  // "CLUSTER" (any case): a cluster client over all addrs; anything else: the first of addrs alone.
  std::string type;
  std::vector<std::string> addrs;  // "host:port"
  std::string password;            // sent with AUTH on every new connection when not empty
  int pool_size = 0;               // connections kept per server; 0: ten per CPU
  int db = 0;                      // SELECTed on every new connection (single server only)
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

// True when `type` asks for a cluster client.
bool IsClusterType(const std::string& type);

}  // namespace ds::redis
