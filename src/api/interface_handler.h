// HTTP handlers of /ds/interface over the data-interface service.
#pragma once

#include <memory>

#include "catalog/data_interface_service.h"
#include "http/handlers.h"

namespace ds::api {

class InterfaceHandler : public http::InterfaceApi {
 public:
  explicit InterfaceHandler(std::shared_ptr<catalog::DataInterfaceService> interfaces)
      : interfaces_(std::move(interfaces)) {}

  void Query(http::Context& ctx) override;
  void Get(http::Context& ctx) override;
  void Create(http::Context& ctx) override;
  void Update(http::Context& ctx) override;
  void Replace(http::Context& ctx) override;
  void Delete(http::Context& ctx) override;
  void DeleteMany(http::Context& ctx) override;

 private:
  void Change(http::Context& ctx, bool replace);

  std::shared_ptr<catalog::DataInterfaceService> interfaces_;
};

}  // namespace ds::api
