// The stand-in platform services: projects, settings, table schemas, records, system variables and
// the operation log, all answered from a seed document. Access tokens are issued for the seed's key
// pairs and required on every other call. Received log entries are appended to a JSON-lines file.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace platform_stub {

struct StubOptions {
  nlohmann::json seed;
  std::string log_file;  // empty: entries are only counted
};

// The gRPC services to register on one server; they share the seed and the token table.
std::vector<std::shared_ptr<grpc::Service>> MakeServices(StubOptions options);

}  // namespace platform_stub
