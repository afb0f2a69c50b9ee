// HTTP handlers of /ds/group: parse, check, call the data-group service, answer. Secrets of stored
// settings are masked in answers, and a masked value sent back keeps the stored secret.
#pragma once

#include <memory>

#include "api/areas.h"
#include "catalog/data_group_service.h"

namespace ds::api {

class GroupHandler : public GroupApi {
 public:
  explicit GroupHandler(std::shared_ptr<catalog::DataGroupService> groups) : groups_(std::move(groups)) {}

  Answer ValidateDBSetting(http::Context& ctx) override;
  Answer Query(http::Context& ctx) override;
  Answer Get(http::Context& ctx) override;
  bool GetAnswersFromMemory(const http::Context& ctx) const override;
  Answer Create(http::Context& ctx) override;
  Answer Update(http::Context& ctx) override;
  Answer Replace(http::Context& ctx) override;
  Answer Delete(http::Context& ctx) override;
  Answer DeleteMany(http::Context& ctx) override;

 private:
  std::shared_ptr<catalog::DataGroupService> groups_;
};

}  // namespace ds::api
