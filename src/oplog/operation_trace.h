// The trace every changing operation carries from its request layer (HTTP or gRPC) down to the
// operation log: who did it, from where, and whether an entry is wanted. A plain value.
#pragma once

#include <string>

namespace ds::oplog {

struct OperationTrace {
  std::string project;        // the entry is localised in this project's language and stored under it
  std::string remote_addr;    // the client's address
  std::string user;           // the token's subject
  bool from_grpc = false;     // came in over gRPC (such operations write no entry)
  bool from_web = false;      // came in over HTTP
  std::string request_type;   // the HTTP header "Request-Type"
  bool force_no_log = false;  // the caller asks for no entry

  // A call made by another service rather than by a person (exactly "service", case matters).
  bool FromService() const { return request_type == "service"; }
};

}  // namespace ds::oplog
