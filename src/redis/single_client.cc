/*
 * Forwards the calls of one server's client to a connection pool, sized here when the options give
 * no positive size.
 */
#include "redis/single_client.h"

#include <thread>

#include "redis/detail/node_pool.h"

namespace ds::redis {

int DefaultPoolSize() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown, which then counts as one CPU: 0
  // gives 10 connections, 8 gives 80.
  return 10 * static_cast<int>(n ? n : 1);
}

SingleClient::SingleClient(std::string addr, const ClientOptions& options)
    : pool_(std::make_unique<detail::NodePool>(
          std::move(addr), detail::SettingsFrom(options, options.db),
          options.pool_size > 0 ? options.pool_size : DefaultPoolSize())) {}

SingleClient::~SingleClient() = default;

Result<Reply> SingleClient::Do(const std::vector<std::string>& argv) {
  return pool_->Do(argv);
}

Result<Reply> SingleClient::DoAsking(const std::vector<std::string>& argv, bool asking) {
  return pool_->Do(argv, asking);
}

void SingleClient::Close() {
  pool_->Close();
}

const std::string& SingleClient::addr() const {
  return pool_->addr();
}

}  // namespace ds::redis
