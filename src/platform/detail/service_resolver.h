// Finds a platform service by its registry name and keeps one channel to it until a call reports it
// unreachable. Thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "etcd/client.h"

namespace ds::platform::detail {

class ServiceResolver {
 public:
  ServiceResolver(std::shared_ptr<etcd::Client> etcd, std::string name,
                  std::map<std::string, std::string> metadata, int max_message_bytes);

  // The cached channel, or a new one to a registered instance's "grpc://" endpoint.
  Result<std::shared_ptr<grpc::Channel>> Channel();
  // Forgets the cached channel so the next call looks the service up again.
  void Invalidate(const std::shared_ptr<grpc::Channel>& failed);
  void Close();

 private:
  std::shared_ptr<etcd::Client> etcd_;
  const std::string name_;
  const std::map<std::string, std::string> metadata_;
  const int max_message_bytes_;

  Mutex mu_;
  std::shared_ptr<grpc::Channel> channel_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ds::platform::detail
