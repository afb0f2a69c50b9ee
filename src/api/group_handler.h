// HTTP handlers of /ds/group: parse, check, call the data-group service, answer. Secrets of stored
// settings are masked in answers, and a masked value sent back keeps the stored secret. Validation
// checks a "db" group's connection, or an "http" group's settings and its OAuth2 token endpoint.
#pragma once

#include <memory>

#include "api/areas.h"
#include "catalog/data_group_service.h"
#include "invoke/oauth2.h"

namespace ds::api {

class GroupHandler : public GroupApi {
 public:
  // `oauth2` may be null: "http" groups with an OAuth2 authorization then fail validation.
  explicit GroupHandler(std::shared_ptr<catalog::DataGroupService> groups,
                        std::shared_ptr<invoke::OAuth2Tokens> oauth2 = nullptr)
      : groups_(std::move(groups)), oauth2_(std::move(oauth2)) {}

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
  Answer ValidateHttpSetting(http::Context& ctx, const nlohmann::json& body);

  std::shared_ptr<catalog::DataGroupService> groups_;
  std::shared_ptr<invoke::OAuth2Tokens> oauth2_;
};

}  // namespace ds::api
