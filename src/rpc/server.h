// The gRPC server of the service: `GrpcRouter` registers the four services (DataService,
// DataGroupService, DataInterfaceService, DatasetViewService, in this order) over the call frame and
// the providers; `GrpcServer` listens with the message limits, answers the standard health checks
// (overall status SERVING) and server reflection, and stops gracefully. Start and Stop are called by
// the start-up thread.
//
// Where calls run. gRPC's synchronous server gives every call in progress a thread of its own, so slow
// calls (a long statement, a slow upstream) grow the process by a thread each. The services are
// callback services instead: gRPC's few threads only hand each call to a bounded pool of workers
// (`workers`), where it waits its turn in a bounded backlog; a call past the backlog is refused at once
// with RESOURCE_EXHAUSTED. The methods take their request as bytes and parse it on the worker only
// after the frame's token check, so a caller without a valid token costs no parsing (gRPC itself has
// read the message by then, which the message limit bounds).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/work_queue.h"
#include "invoke/project_limiter.h"
#include "metrics/registry.h"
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
  // The slots of each project that Proxy and Preview run in (shared with the HTTP routes); null: none.
  std::shared_ptr<invoke::ProjectLimiter> limiter;
};

class CallRunner;

class GrpcRouter {
 public:
  // `metrics`: calls and their times by method and code; null: nothing counted.
  GrpcRouter(std::shared_ptr<const Frame> frame, Providers providers,
             std::shared_ptr<metrics::Registry> metrics = nullptr);
  ~GrpcRouter();
  // Registers the four services on `builder`, their calls run on `pool`; the router and the pool must
  // outlive the server built from it.
  void Register(grpc::ServerBuilder& builder, std::shared_ptr<WorkQueue> pool, int workers);

 private:
  std::shared_ptr<CallRunner> runner_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
};

struct GrpcServerOptions {
  std::string host;   // empty: every interface; a host with ":" is written in brackets
  int port = 0;       // 0: a free port
  int limit_mib = 0;  // App.Server.GRPC.Limit: largest received and sent message; 0: 4 MiB
  int workers = 0;    // App.Server.GRPC.Workers: calls served at once; 0: 32
};

// Largest message in bytes for App.Server.GRPC.Limit (0 and negative: 4 MiB).
int MessageLimitBytes(int limit_mib);
// Workers of the call pool for App.Server.GRPC.Workers (0 and negative: 32).
int WorkerCount(int workers);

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
  std::shared_ptr<WorkQueue> pool_;  // the calls' workers; stopped after the server
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace ds::rpc
