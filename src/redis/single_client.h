// A client of one Redis server (optionally a database other than 0). Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "redis/client.h"

namespace ds::redis {

namespace detail {
class NodePool;
}

class SingleClient final : public Client {
 public:
  // Uses `addr`, not options.addrs; connects on first use.
  SingleClient(std::string addr, const ClientOptions& options);
  ~SingleClient() override;

  Result<Reply> Do(const std::vector<std::string>& argv) override;
  // Do, preceded by ASKING on the same connection when `asking`.
  Result<Reply> DoAsking(const std::vector<std::string>& argv, bool asking);
  void Close() override;

  const std::string& addr() const;

 private:
  std::unique_ptr<detail::NodePool> pool_;
};

// Connections per server when the setting is 0: ten per CPU.
int DefaultPoolSize();

}  // namespace ds::redis
