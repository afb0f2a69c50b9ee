// Where the invocation keeps a refresh token its OAuth2 endpoint rotated: the stored setting of the
// group or interface whose authorization it belongs to, changed through the catalogue's ordinary update
// (which seals it like every other secret and drops the cached records). Thread-safe.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "catalog/data_group_service.h"
#include "catalog/data_interface_service.h"
#include "invoke/oauth2.h"

namespace ds::app {

class CatalogRefreshTokenStore final : public invoke::RefreshTokenStore {
 public:
  CatalogRefreshTokenStore(std::shared_ptr<catalog::DataGroupService> groups,
                           std::shared_ptr<catalog::DataInterfaceService> interfaces)
      : groups_(std::move(groups)), interfaces_(std::move(interfaces)) {}

  Status ReplaceRefreshToken(const Deadline& deadline, const std::string& project,
                             const invoke::OAuth2Owner& owner, const std::set<std::string>& replaced,
                             const std::string& rotated, const oplog::OperationTrace& trace) override;

 private:
  std::shared_ptr<catalog::DataGroupService> groups_;
  std::shared_ptr<catalog::DataInterfaceService> interfaces_;
};

}  // namespace ds::app
