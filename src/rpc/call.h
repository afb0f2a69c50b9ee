// One incoming gRPC call as the frame and the providers see it: the full method name, the peer, the
// call's metadata (which the token check may replace), the metadata as received, the deadline and the
// log context. Built per call by the frame; used by one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/log.h"

namespace ds::rpc {

// Keys in lower case, as gRPC sends them.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

// What every call says about itself (`MetaData`): the bare token of "authorization" and the project
// of "x-request-project"; absent keys give empty texts.
struct MetaData {
  std::string token;
  std::string project_id;
};

struct Call {
  std::string method;  // "/dataService.DataGroupService/Query"
  std::string peer;    // the IP address alone for TCP peers
  Metadata metadata;   // replaced by the token check when an "spm" token is exchanged
  Metadata received;   // as received: the language of error replies is read from here
  // Set by the token check for the platform's own services ("spm" tokens, exchanged before the
  // provider runs): only they are answered with stored secrets in the clear.
  bool service_caller = false;
  Deadline deadline = Deadline::Background();
  log::Context log;
};

// The first value of `key`, else empty.
std::string FirstValue(const Metadata& md, std::string_view key);

// `GetMetaData`. A gRPC call always carries a metadata map here (possibly empty), so there is no
// "no metadata" failure: missing keys read as empty texts.
MetaData GetMetaData(const Call& call);

// The peer of a grpc::ServerContext::peer() text: "ipv4:10.0.0.1:5000" -> "10.0.0.1",
// "ipv6:[::1]:5000" -> "::1"; any other form is returned unchanged.
std::string PeerAddress(std::string_view peer);

}  // namespace ds::rpc
