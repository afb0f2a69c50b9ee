// HTTP handler of POST /ds/p/:key over the invocation service: the frame decodes the key and the
// body and relays the result; this only hands the call to Proxy and turns its output into the
// frame's invocation result.
#pragma once

#include <memory>

#include "api/areas.h"
#include "invoke/proxy.h"

namespace ds::api {

class InvokeHandler : public InvokeApi {
 public:
  explicit InvokeHandler(std::shared_ptr<invoke::Proxy> proxy) : proxy_(std::move(proxy)) {}

  Result<InvocationResult> Proxy(http::Context& ctx, const std::string& key, nlohmann::json body,
                                 const oplog::OperationTrace& trace) override;

 private:
  std::shared_ptr<invoke::Proxy> proxy_;
};

}  // namespace ds::api
