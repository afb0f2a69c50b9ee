/*
 * Turns the configured etcd settings into client options and builds on them a one-shot reader of
 * the keys under a prefix: each fetch connects, reads and closes.
 */
#include "app/etcd_settings.h"

#include "common/log.h"
#include "etcd/client.h"

namespace ds::app {

etcd::EtcdOptions ToEtcdOptions(const config::EtcdSettings& s) {
  etcd::EtcdOptions o;
  o.endpoints = s.Endpoints;
  o.dial_timeout = std::chrono::seconds(s.DialTimeout);
  o.username = s.Username;
  o.password = s.Password;
  // Scaled before the cast: 2 gives 2000 ms.
  o.auto_sync_interval = std::chrono::milliseconds(static_cast<long long>(s.AutoSyncInterval * 1000));
  return o;
}

config::RemoteFetch EtcdRemoteFetch() {
  return [](const config::EtcdSettings& s,
            const std::string& prefix) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto client = etcd::Client::Connect(ToEtcdOptions(s));
    if (!client.ok()) return Error::Plain("读配置,etcd连接创建错误:" + client.error().Text());
    // Held rather than checked at once, so that a failed read closes the connection too.
    auto kvs = (*client)->GetPrefix(prefix);
    (*client)->Close();
    if (!kvs.ok()) return kvs.error();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& kv : *kvs) out.emplace_back(std::move(kv.key), std::move(kv.value));
    return out;
  };
}

}  // namespace ds::app
