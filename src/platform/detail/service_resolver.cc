/*
 * Looks up the registered instances of one service in etcd, picks a matching gRPC endpoint at
 * random and caches a channel to it. Channel returns the cached one until Invalidate drops it or
 * Close ends the resolver; all three work on the channel under mu_.
 */
#include "platform/detail/service_resolver.h"

#include <random>
#include <vector>

#include "registry/service_instance.h"

namespace ds::platform::detail {

ServiceResolver::ServiceResolver(std::shared_ptr<etcd::Client> etcd, std::string name,
                                 std::map<std::string, std::string> metadata, int max_message_bytes)
    : etcd_(std::move(etcd)),
      name_(std::move(name)),
      metadata_(std::move(metadata)),
      max_message_bytes_(max_message_bytes) {}

Result<std::shared_ptr<grpc::Channel>> ServiceResolver::Channel() {
  // Held through the registry lookup, so callers arriving together wait and share the one channel.
  MutexLock lock(mu_);
  if (closed_) return Error::Plain("client closed");
  if (channel_) return channel_;
  if (!etcd_) return Error::Plain("no registry");
  DS_ASSIGN_OR_RETURN(auto kvs, etcd_->GetPrefix("/microservices/" + name_ + "/"));
  std::vector<std::string> targets;
  for (const auto& kv : kvs) {
    auto si = registry::ServiceInstance::FromJson(kv.value);
    if (!si.ok()) continue;
    bool match = true;
    // Every configured pair must be present and equal; extra pairs on the instance are ignored,
    // and an empty metadata_ accepts any instance.
    for (const auto& [k, v] : metadata_) {
      auto it = si->metadata.find(k);
      if (it == si->metadata.end() || it->second != v) match = false;
    }
    if (!match) continue;
    for (const auto& e : si->endpoints) {
      registry::EndpointParts p;
      if (!registry::ParseEndpoint(e, &p) || p.scheme != "grpc") continue;
      // An IPv6 host needs brackets to set off the port: ::1 and 9000 become [::1]:9000.
      std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
      targets.push_back(host + ":" + std::to_string(p.port));
    }
  }
  if (targets.empty()) return Error::Plain("服务[" + name_ + "]未注册");
  static thread_local std::mt19937 rng{std::random_device{}()};
  const std::string& target = targets[rng() % targets.size()];
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(max_message_bytes_);
  args.SetMaxSendMessageSize(max_message_bytes_);
  channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  return channel_;
}

void ServiceResolver::Invalidate(const std::shared_ptr<grpc::Channel>& failed) {
  MutexLock lock(mu_);
  // A late report about an old channel must not discard a newer one made since.
  if (channel_ == failed) channel_.reset();
}

void ServiceResolver::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  channel_.reset();
}

}  // namespace ds::platform::detail
