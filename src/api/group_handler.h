// HTTP handlers of /ds/group: parse, check, call the data-group service, answer. Secrets of stored
// settings are masked in answers, and a masked value sent back keeps the stored secret.
#pragma once

#include <memory>

#include "catalog/data_group_service.h"
#include "http/handlers.h"

namespace ds::api {

class GroupHandler : public http::GroupApi {
 public:
  explicit GroupHandler(std::shared_ptr<catalog::DataGroupService> groups) : groups_(std::move(groups)) {}

  void ValidateDBSetting(http::Context& ctx) override;
  void Query(http::Context& ctx) override;
  void Get(http::Context& ctx) override;
  void Create(http::Context& ctx) override;
  void Update(http::Context& ctx) override;
  void Replace(http::Context& ctx) override;
  void Delete(http::Context& ctx) override;
  void DeleteMany(http::Context& ctx) override;

 private:
  void Change(http::Context& ctx, bool replace);

  std::shared_ptr<catalog::DataGroupService> groups_;
};

}  // namespace ds::api
