// The gRPC server of the service: `GrpcRouter` registers the four services (DataService,
// DataGroupService, DataInterfaceService, DatasetViewService, in this order) over the call frame and
// the providers; `GrpcServer` listens with the message limits, answers the standard health checks
// (overall status SERVING) and server reflection, and stops gracefully. Start and Stop are called by
// the start-up thread; the served calls run on gRPC's own threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "rpc/frame.h"
#include "rpc/providers.h"

// gRPC's own headers stay out of this one: they bring lock-annotation macros of the same names as ours.
namespace grpc {
class Server;
class ServerBuilder;
class Service;
}  // namespace grpc

namespace ds::rpc {

struct Providers {
  std::shared_ptr<ProxyProvider> proxy;
  std::shared_ptr<DataGroupProvider> groups;
  std::shared_ptr<DataInterfaceProvider> interfaces;
  std::shared_ptr<DatasetViewProvider> views;
};

class GrpcRouter {
 public:
  GrpcRouter(std::shared_ptr<const Frame> frame, Providers providers);
  ~GrpcRouter();
  // Registers the four services on `builder`; the router must outlive the server built from it.
  void Register(grpc::ServerBuilder& builder);

 private:
  std::vector<std::unique_ptr<grpc::Service>> services_;
};

struct GrpcServerOptions {
  std::string host;   // empty: every interface; a host with ":" is written in brackets
  int port = 0;       // 0: a free port
  int limit_mib = 0;  // App.Server.GRPC.Limit: largest received and sent message; 0: 100 MiB
};

// Largest message in bytes for App.Server.GRPC.Limit (0 and negative: 100 MiB).
int MessageLimitBytes(int limit_mib);

class GrpcServer {
 public:
  GrpcServer(GrpcServerOptions options, std::shared_ptr<GrpcRouter> router);
  ~GrpcServer();
  // Builds the server and listens; returns the port it listens on.
  Result<int> Start();
  // Stops accepting calls and waits up to `grace` for running ones (then cancels them). Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  GrpcServerOptions options_;
  std::shared_ptr<GrpcRouter> router_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace ds::rpc
