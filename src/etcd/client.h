// An etcd v3 client over gRPC: key-value reads and writes, leases and member-list refresh, with
// password authentication and fail-over across several endpoints.
// Thread-safe; shared by the configuration loader, the service registry and the platform client.
// Close() (or destruction) stops the member-list refresher; calls after Close() fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "etcd/etcd_options.h"

namespace ds::etcd {

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct LeaseGrant {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds granted
};

struct LeaseStatus {
  int64_t id = 0;
  int64_t ttl = -1;         // seconds left; -1 when the lease does not exist
  int64_t granted_ttl = 0;  // seconds originally granted
  std::vector<std::string> keys;
};

// The end of a prefix range: the prefix with its last byte below 0xff incremented ("\0" for all keys).
std::string PrefixRangeEnd(std::string_view prefix);

class Client {
 public:
  // Connects as EtcdOptions describes; fails when no endpoint is given, the dial times out or
  // authentication is refused.
  static Result<std::shared_ptr<Client>> Connect(const EtcdOptions& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The value of one key; an empty list when it does not exist.
  Result<std::vector<KeyValue>> Get(std::string_view key);
  // Every key starting with prefix, in key order.
  Result<std::vector<KeyValue>> GetPrefix(std::string_view prefix);
  // Writes key; lease 0 binds none.
  Status Put(std::string_view key, std::string_view value, int64_t lease = 0);
  // Removes key (or every key under it with prefix); returns how many were removed.
  Result<int64_t> Delete(std::string_view key, bool prefix = false);

  Result<LeaseGrant> Grant(int64_t ttl_seconds);
  Status Revoke(int64_t lease_id);
  // Renews a lease once; returns the seconds granted, 0 when the lease no longer exists.
  Result<int64_t> KeepAliveOnce(int64_t lease_id);
  Result<LeaseStatus> TimeToLive(int64_t lease_id, bool with_keys = false);

  // Replaces the endpoint list by the client URLs of the cluster's members.
  Status Sync();
  std::vector<std::string> Endpoints() const;

  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ds::etcd
