// HTTP handlers of /ds/interface over the data-interface service.
#pragma once

#include <memory>

#include "api/areas.h"
#include "catalog/data_interface_service.h"

namespace ds::api {

// Keeps no state of its own between requests beyond the shared service pointer. The constructor
// does not check that pointer and the handlers use it directly, so it must not be null.
// GetAnswersFromMemory is const and only asks the service whether the record is cached.
class InterfaceHandler : public InterfaceApi {
 public:
  explicit InterfaceHandler(std::shared_ptr<catalog::DataInterfaceService> interfaces)
      : interfaces_(std::move(interfaces)) {}

  Answer Query(http::Context& ctx) override;
  Answer Get(http::Context& ctx) override;
  bool GetAnswersFromMemory(const http::Context& ctx) const override;
  Answer Create(http::Context& ctx) override;
  Answer Update(http::Context& ctx) override;
  Answer Replace(http::Context& ctx) override;
  Answer Delete(http::Context& ctx) override;
  Answer DeleteMany(http::Context& ctx) override;

 private:
  std::shared_ptr<catalog::DataInterfaceService> interfaces_;
};

}  // namespace ds::api
