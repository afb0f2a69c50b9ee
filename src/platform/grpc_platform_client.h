// The platform client over gRPC: finds the platform's project and core services by name in the etcd
// registry, obtains an access token with the configured key pair (reused until it expires) and calls
// the operations of PlatformClient. Thread-safe. Close() at shutdown; later calls fail.
#pragma once

#include <memory>

#include "etcd/client.h"
#include "platform/platform_client.h"
#include "platform/platform_options.h"

namespace ds::platform {

class GrpcPlatformClient final : public PlatformClient {
 public:
  GrpcPlatformClient(std::shared_ptr<etcd::Client> etcd, PlatformOptions options);
  ~GrpcPlatformClient() override;

  Result<nlohmann::json> QueryProject() override;
  Result<nlohmann::json> QueryProjectAvailable() override;
  Result<nlohmann::json> QuerySetting(const std::string& project) override;
  Result<nlohmann::json> GetTableSchema(const std::string& project, const std::string& table_id) override;
  Status CreateLog(const std::string& project, const nlohmann::json& entry) override;
  Result<nlohmann::json> GetRecord(const std::string& project, const std::string& kind,
                                   const std::string& id) override;
  Result<nlohmann::json> GetSystemVariable(const std::string& project, const std::string& name) override;

  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ds::platform
