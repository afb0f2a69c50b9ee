#include "rpc/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <climits>

#include "dataService/ds.grpc.pb.h"

namespace ds::rpc {
namespace {

using ::grpc::ServerContext;
using ::grpc::Status;

class DataServiceImpl final : public ::dataService::DataService::Service {
 public:
  DataServiceImpl(std::shared_ptr<const Frame> frame, std::shared_ptr<ProxyProvider> p)
      : frame_(std::move(frame)), p_(std::move(p)) {}
  Status Proxy(ServerContext* c, const ::dataService::Request* req,
               ::dataService::ProxyResponse* out) override {
    return frame_->Unary<::dataService::ProxyResponse>(c, "/dataService.DataService/Proxy", out,
                                                       [&](Call& call) { return p_->Proxy(call, *req); });
  }

 private:
  std::shared_ptr<const Frame> frame_;
  std::shared_ptr<ProxyProvider> p_;
};

// DataGroupService and DataInterfaceService have the same methods and messages.
template <class Base, class Provider>
class CatalogServiceImpl final : public Base {
 public:
  CatalogServiceImpl(std::shared_ptr<const Frame> frame, std::shared_ptr<Provider> p, std::string prefix)
      : frame_(std::move(frame)), p_(std::move(p)), prefix_(std::move(prefix)) {}

#define DS_RPC_METHOD(Name, Req)                                                             \
  Status Name(ServerContext* c, const ::api::Req* req, ::api::Response* out) override {      \
    return frame_->Unary<::api::Response>(c, prefix_ + #Name, out,                           \
                                          [&](Call& call) { return p_->Name(call, *req); }); \
  }
  DS_RPC_METHOD(Query, QueryRequest)
  DS_RPC_METHOD(Get, GetOrDeleteRequest)
  DS_RPC_METHOD(Delete, GetOrDeleteRequest)
  DS_RPC_METHOD(Update, UpdateRequest)
  DS_RPC_METHOD(Replace, UpdateRequest)
  DS_RPC_METHOD(Create, CreateRequest)
  DS_RPC_METHOD(CreateMany, CreateRequest)
  DS_RPC_METHOD(DeleteMany, QueryRequest)
#undef DS_RPC_METHOD

 private:
  std::shared_ptr<const Frame> frame_;
  std::shared_ptr<Provider> p_;
  std::string prefix_;
};

class DatasetViewServiceImpl final : public ::dataService::DatasetViewService::Service {
 public:
  DatasetViewServiceImpl(std::shared_ptr<const Frame> frame, std::shared_ptr<DatasetViewProvider> p)
      : frame_(std::move(frame)), p_(std::move(p)) {}
  Status Preview(ServerContext* c, const ::dataService::ViewPreviewReq* req, ::api::Response* out) override {
    return frame_->Unary<::api::Response>(c, "/dataService.DatasetViewService/Preview", out,
                                          [&](Call& call) { return p_->Preview(call, *req); });
  }

 private:
  std::shared_ptr<const Frame> frame_;
  std::shared_ptr<DatasetViewProvider> p_;
};

std::string ListenAddress(const std::string& host, int port) {
  std::string h = host.empty() ? "0.0.0.0" : host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace

GrpcRouter::GrpcRouter(std::shared_ptr<const Frame> frame, Providers p) {
  services_.push_back(std::make_unique<DataServiceImpl>(frame, std::move(p.proxy)));
  services_.push_back(
      std::make_unique<CatalogServiceImpl<::dataService::DataGroupService::Service, DataGroupProvider>>(
          frame, std::move(p.groups), "/dataService.DataGroupService/"));
  services_.push_back(
      std::make_unique<
          CatalogServiceImpl<::dataService::DataInterfaceService::Service, DataInterfaceProvider>>(
          frame, std::move(p.interfaces), "/dataService.DataInterfaceService/"));
  services_.push_back(std::make_unique<DatasetViewServiceImpl>(frame, std::move(p.views)));
}

GrpcRouter::~GrpcRouter() = default;

void GrpcRouter::Register(grpc::ServerBuilder& builder) {
  for (auto& s : services_) builder.RegisterService(s.get());
}

int MessageLimitBytes(int limit_mib) {
  const long long mib = limit_mib > 0 ? limit_mib : 100;
  const long long bytes = mib << 20;
  return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

GrpcServer::GrpcServer(GrpcServerOptions options, std::shared_ptr<GrpcRouter> router)
    : options_(std::move(options)), router_(std::move(router)) {}

GrpcServer::~GrpcServer() {
  Stop(std::chrono::milliseconds(0));
}

Result<int> GrpcServer::Start() {
  // Both are process-wide switches that take effect for servers built afterwards.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int port = 0;
  const std::string address = ListenAddress(options_.host, options_.port);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(MessageLimitBytes(options_.limit_mib));
  builder.SetMaxSendMessageSize(MessageLimitBytes(options_.limit_mib));
  router_->Register(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    return Error::Plain("gRPC服务监听失败: " + address);
  }
  // The overall status ("") of the default health service is SERVING once the server runs.
  return port;
}

void GrpcServer::Stop(std::chrono::milliseconds grace) {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
}

}  // namespace ds::rpc
