#include "rpc/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <thread>

#include "dataService/ds.grpc.pb.h"

namespace ds::rpc {

// Runs the calls of every service on the pool, inside the frame. Shared by the services; its pool is
// set once when the router registers them, before the server starts.
namespace {

const char* CodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  const auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "UNKNOWN";
}

}  // namespace

// ds_grpc_requests_total and ds_grpc_request_duration_seconds by method, gRPC status code and reply
// ("ok", "error" for an error reply with status false, "none" when the call failed). The methods are
// the services' own, so the series are bounded.
class CallMetrics {
 public:
  explicit CallMetrics(std::shared_ptr<metrics::Registry> registry) : registry_(std::move(registry)) {}
  void Record(const std::string& method, grpc::StatusCode code, const char* reply,
              std::chrono::steady_clock::time_point received) const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - received;
    const metrics::Labels labels = {{"method", method}, {"code", CodeName(code)}, {"reply", reply}};
    registry_->Counter("ds_grpc_requests_total", "gRPC calls answered.", labels).Add();
    registry_
        ->Histogram("ds_grpc_request_duration_seconds", "Time to answer a gRPC call, its wait included.",
                    labels)
        .Observe(took.count());
  }

 private:
  const std::shared_ptr<metrics::Registry> registry_;
};

class CallRunner {
 public:
  CallRunner(std::shared_ptr<const Frame> frame, std::shared_ptr<metrics::Registry> registry)
      : frame_(std::move(frame)),
        metrics_(registry ? std::make_shared<const CallMetrics>(std::move(registry)) : nullptr) {}
  void SetPool(std::shared_ptr<WorkQueue> pool, int workers) {
    pool_ = std::move(pool);
    // A caller waiting for its project's slot holds its worker: without a share of its own, one
    // project's calls could hold every worker of this small pool (its concurrency is counted across
    // HTTP and gRPC) and the other projects' calls would wait behind them in the backlog. Past its
    // share a call is refused at once, giving its worker back.
    invoke::ProjectLimiterOptions share;
    share.max_running = std::max(1, workers / 4);
    share.max_queued = 0;
    share.limit_setting = "App.Server.GRPC.Workers 的四分之一";
    share.queue_setting.clear();
    share_ = std::make_shared<invoke::ProjectLimiter>(std::move(share));
  }

  // The slots a call of the project holds while its provider runs: its share of this pool's workers,
  // then its project slot (shared with the HTTP routes). None without a limiter or a project: the
  // provider refuses a call without a project itself.
  struct ProjectSlots {
    invoke::ProjectLimiter::Slot share, slot;
  };
  Result<ProjectSlots> Slots(invoke::ProjectLimiter* limiter, const Call& call, invoke::SlotKind kind) const {
    const MetaData md = GetMetaData(call);
    ProjectSlots held;
    if (!limiter || md.project_id.empty()) return held;
    DS_ASSIGN_OR_RETURN(held.share, share_->Acquire(md.project_id, kind, call.deadline));
    DS_ASSIGN_OR_RETURN(held.slot, limiter->Acquire(md.project_id, kind, call.deadline));
    return held;
  }

  // Hands the call to the pool: there the frame runs (token check first), then the request is parsed
  // and `provider` answers it. A call that finds the backlog full is refused at once; one cancelled
  // while it waited (the client gave up or its deadline passed) is not run.
  template <class Req, class Reply>
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* c, const grpc::ByteBuffer* in,
                                  grpc::ByteBuffer* out, std::string method,
                                  std::function<Result<Reply>(Call&, const Req&)> provider) const {
    grpc::ServerUnaryReactor* reactor = c->DefaultReactor();
    const auto received = std::chrono::steady_clock::now();
    auto finish = [reactor, received, metrics = metrics_](const std::string& method, grpc::Status st,
                                                          const char* reply) {
      if (metrics) metrics->Record(method, st.error_code(), st.ok() ? reply : "none", received);
      reactor->Finish(std::move(st));
    };
    const bool queued =
        pool_->Post([frame = frame_, c, in, out, finish, method, provider = std::move(provider)] {
          if (c->IsCancelled()) {
            finish(method, grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled before it ran"), "none");
            return;
          }
          Reply reply;
          grpc::Status st = frame->Unary<Reply>(c, method, &reply, [&](Call& call) -> Result<Reply> {
            Req req;
            grpc::ByteBuffer bytes(*in);  // shares the received slices; parsing consumes its copy
            if (!grpc::SerializationTraits<Req>::Deserialize(&bytes, &req).ok()) {
              return Error::Plain("请求消息无法解析: " + method);
            }
            return provider(call, req);
          });
          if (st.ok()) {
            bool own_buffer = false;
            st = grpc::SerializationTraits<Reply>::Serialize(reply, out, &own_buffer);
          }
          finish(method, std::move(st), reply.status() ? "ok" : "error");
        });
    if (!queued) {
      finish(method,
             grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "服务繁忙: 等待处理的gRPC调用已满 (App.Server.GRPC.Workers)"),
             "none");
    }
    return reactor;
  }

 private:
  const std::shared_ptr<const Frame> frame_;
  const std::shared_ptr<const CallMetrics> metrics_;  // null: nothing counted
  std::shared_ptr<WorkQueue> pool_;
  std::shared_ptr<invoke::ProjectLimiter> share_;  // each project's part of pool_'s workers
};

namespace {

using ::grpc::ByteBuffer;
using ::grpc::CallbackServerContext;
using ::grpc::ServerUnaryReactor;

class DataServiceImpl final
    : public ::dataService::DataService::WithRawCallbackMethod_Proxy<::dataService::DataService::Service> {
 public:
  DataServiceImpl(std::shared_ptr<const CallRunner> runner, std::shared_ptr<ProxyProvider> p,
                  std::shared_ptr<invoke::ProjectLimiter> limiter)
      : runner_(std::move(runner)), p_(std::move(p)), limiter_(std::move(limiter)) {}
  ServerUnaryReactor* Proxy(CallbackServerContext* c, const ByteBuffer* req, ByteBuffer* out) override {
    return runner_->Serve<::dataService::Request, ::dataService::ProxyResponse>(
        c, req, out, "/dataService.DataService/Proxy",
        [runner = runner_, p = p_, limiter = limiter_](
            Call& call, const ::dataService::Request& r) -> Result<::dataService::ProxyResponse> {
          DS_ASSIGN_OR_RETURN(auto slots, runner->Slots(limiter.get(), call, invoke::SlotKind::kInvoke));
          return p->Proxy(call, r);
        });
  }

 private:
  std::shared_ptr<const CallRunner> runner_;
  std::shared_ptr<ProxyProvider> p_;
  std::shared_ptr<invoke::ProjectLimiter> limiter_;
};

// Every method of a catalog service taking its request as bytes.
#define DS_RPC_RAW_CATALOG(S)                                                                           \
  S::WithRawCallbackMethod_Query<S::WithRawCallbackMethod_Get<S::WithRawCallbackMethod_Delete<          \
      S::WithRawCallbackMethod_Update<S::WithRawCallbackMethod_Replace<S::WithRawCallbackMethod_Create< \
          S::WithRawCallbackMethod_CreateMany<S::WithRawCallbackMethod_DeleteMany<S::Service>>>>>>>>

// DataGroupService and DataInterfaceService have the same methods and messages.
template <class Base, class Provider>
class CatalogServiceImpl final : public Base {
 public:
  CatalogServiceImpl(std::shared_ptr<const CallRunner> runner, std::shared_ptr<Provider> p,
                     std::string prefix)
      : runner_(std::move(runner)), p_(std::move(p)), prefix_(std::move(prefix)) {}

#define DS_RPC_METHOD(Name, Req)                                                                        \
  ServerUnaryReactor* Name(CallbackServerContext* c, const ByteBuffer* req, ByteBuffer* out) override { \
    return runner_->template Serve<::api::Req, ::api::Response>(                                        \
        c, req, out, prefix_ + #Name,                                                                   \
        [p = p_](Call& call, const ::api::Req& r) { return p->Name(call, r); });                        \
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
  std::shared_ptr<const CallRunner> runner_;
  std::shared_ptr<Provider> p_;
  std::string prefix_;
};

class DatasetViewServiceImpl final : public ::dataService::DatasetViewService::WithRawCallbackMethod_Preview<
                                         ::dataService::DatasetViewService::Service> {
 public:
  DatasetViewServiceImpl(std::shared_ptr<const CallRunner> runner, std::shared_ptr<DatasetViewProvider> p,
                         std::shared_ptr<invoke::ProjectLimiter> limiter)
      : runner_(std::move(runner)), p_(std::move(p)), limiter_(std::move(limiter)) {}
  ServerUnaryReactor* Preview(CallbackServerContext* c, const ByteBuffer* req, ByteBuffer* out) override {
    return runner_->Serve<::dataService::ViewPreviewReq, ::api::Response>(
        c, req, out, "/dataService.DatasetViewService/Preview",
        [runner = runner_, p = p_, limiter = limiter_](
            Call& call, const ::dataService::ViewPreviewReq& r) -> Result<::api::Response> {
          DS_ASSIGN_OR_RETURN(auto slots, runner->Slots(limiter.get(), call, invoke::SlotKind::kViewPreview));
          return p->Preview(call, r);
        });
  }

 private:
  std::shared_ptr<const CallRunner> runner_;
  std::shared_ptr<DatasetViewProvider> p_;
  std::shared_ptr<invoke::ProjectLimiter> limiter_;
};

constexpr int kBacklogPerWorker = 8;

std::string ListenAddress(const std::string& host, int port) {
  std::string h = host.empty() ? "0.0.0.0" : host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace

GrpcRouter::GrpcRouter(std::shared_ptr<const Frame> frame, Providers p,
                       std::shared_ptr<metrics::Registry> metrics)
    : runner_(std::make_shared<CallRunner>(std::move(frame), std::move(metrics))) {
  services_.push_back(std::make_unique<DataServiceImpl>(runner_, std::move(p.proxy), p.limiter));
  services_.push_back(
      std::make_unique<
          CatalogServiceImpl<DS_RPC_RAW_CATALOG(::dataService::DataGroupService), DataGroupProvider>>(
          runner_, std::move(p.groups), "/dataService.DataGroupService/"));
  services_.push_back(
      std::make_unique<
          CatalogServiceImpl<DS_RPC_RAW_CATALOG(::dataService::DataInterfaceService), DataInterfaceProvider>>(
          runner_, std::move(p.interfaces), "/dataService.DataInterfaceService/"));
  services_.push_back(std::make_unique<DatasetViewServiceImpl>(runner_, std::move(p.views), p.limiter));
}

GrpcRouter::~GrpcRouter() = default;

void GrpcRouter::Register(grpc::ServerBuilder& builder, std::shared_ptr<WorkQueue> pool, int workers) {
  runner_->SetPool(std::move(pool), workers);
  for (auto& s : services_) builder.RegisterService(s.get());
}

int MessageLimitBytes(int limit_mib) {
  const long long mib = limit_mib > 0 ? limit_mib : 4;
  const long long bytes = mib << 20;
  return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

int WorkerCount(int workers) {
  // As many as the HTTP front end's request workers: calls mostly wait on databases and upstreams, and
  // a project's share (a quarter) then matches its concurrency across both front ends.
  return workers > 0 ? workers : 32;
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
  // Without SO_REUSEPORT a port another process holds fails the start, instead of both processes
  // sharing its connections unseen.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(MessageLimitBytes(options_.limit_mib));
  builder.SetMaxSendMessageSize(MessageLimitBytes(options_.limit_mib));
  // Calls waiting for a worker hold their request message; a few per worker smooth a burst, more only
  // delay every caller past its deadline.
  const int workers = WorkerCount(options_.workers);
  pool_ = std::make_shared<WorkQueue>(
      WorkQueueOptions{"grpc", workers, static_cast<size_t>(workers) * kBacklogPerWorker});
  router_->Register(builder, pool_, workers);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    pool_->Stop();
    pool_.reset();
    return Error::Plain("gRPC服务监听失败: " + address);
  }
  // The overall status ("") of the default health service is SERVING once the server runs.
  return port;
}

void GrpcServer::Stop(std::chrono::milliseconds grace) {
  if (!server_) return;
  // The pool keeps running meanwhile: every call handed to it, cancelled or not, finishes there, which
  // the server's shutdown waits for.
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
  pool_->Stop();
  pool_.reset();
}

}  // namespace ds::rpc
