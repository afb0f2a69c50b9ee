// Registration of this service in the platform's etcd registry: the main entry
// "<namespace>/<ServerName>/<instance id>" with the servers' real listen addresses, plus one entry per
// extra host name (App.Endpoints). Every entry is bound to its own lease, renewed in the background
// without limit; a lost lease (expiry, etcd restart with lost state) is granted again and the entry
// written again. Deregister removes the main entry only; the extra entries lapse with their leases.
// Thread-safe. The destructor stops the renewal without deregistering.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "etcd/client.h"
#include "registry/service_instance.h"

namespace ds::registry {

// An additional registry entry under another host name (one element of App.Endpoints).
struct ExtraEndpoint {
  std::map<std::string, std::string> metadata;
  std::string host;  // empty: the element is skipped
};

struct RegistryOptions {
  std::string server_name;                      // App.ServerName
  std::string version;                          // the build's version string
  std::map<std::string, std::string> metadata;  // App.Server.Metadata
  std::vector<ExtraEndpoint> extra_endpoints;   // App.Endpoints
  std::string name_space = "/microservices";
  int64_t ttl_seconds = 15;
  std::string instance_id;  // empty: a random UUID
};

// The address a server actually listens on, e.g. {"http", "0.0.0.0", 8000}.
struct ListenAddress {
  std::string scheme;
  std::string host;
  int port = 0;
};

class Registry {
 public:
  Registry(std::shared_ptr<etcd::Client> client, RegistryOptions options);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Writes the main entry and the extra ones and starts their renewal. Fails when the name is empty,
  // it was already called, or etcd refuses the first write.
  Status Register(const std::vector<ListenAddress>& listen);
  // Stops the renewal and removes the main entry.
  Status Deregister();

  const std::string& instance_id() const { return instance_id_; }
  std::string MainKey() const;
  // The main entry as registered (empty before Register).
  ServiceInstance MainInstance() const;
  // Registered, and the last renewal of the entries reached etcd (readiness).
  bool Healthy() const;

 private:
  struct Entry {
    std::string key;
    std::string value;
    int64_t lease = 0;  // 0: must be granted (again)
  };

  Status PutEntry(Entry& e);
  void RenewLoop();
  void StopRenewal();

  std::shared_ptr<etcd::Client> client_;
  const RegistryOptions options_;
  const std::string instance_id_;

  mutable Mutex mu_;
  CondVar cv_;                                  // wakes the renewal loop on stop
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // the registered entries, main first
  ServiceInstance main_ GUARDED_BY(mu_);
  bool registered_ GUARDED_BY(mu_) = false;
  bool renewed_ GUARDED_BY(mu_) = true;  // the last renewal round succeeded
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread renewer_;
};

// The main entry's instance for these listen addresses (unspecified hosts replaced).
ServiceInstance BuildMainInstance(const RegistryOptions& options, const std::string& id,
                                  const std::vector<ListenAddress>& listen);
// The extra entries derived from the main one; elements without a host are skipped.
std::vector<ServiceInstance> BuildExtraInstances(const RegistryOptions& options, const ServiceInstance& main);

}  // namespace ds::registry
