/*
 * Calls the platform's project and core services over gRPC and returns their JSON results. The
 * request methods build a message and a lambda that sends it; Impl::Authorized then gets a token,
 * Invoke runs the lambda on a resolved channel, and Decode checks the shape of the result. The
 * token is cached and used for both services, while each service has its own resolver. A failure
 * at one stage ends the call there.
 */
#include "platform/grpc_platform_client.h"

#include <chrono>
#include <functional>

#include "common/json_text.h"
#include "common/log.h"
#include "common/thread_annotations.h"
#include "platform/detail/service_resolver.h"
#include "platform/platform.grpc.pb.h"

namespace ds::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Call =
    std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext&, api::Response*)>;

// Selects the resolver and, in Unsuccessful, the form of the error.
enum class Side { kProject, kCore };

Error Fail(std::string text) {
  return Error::New(400, 400, nlohmann::json::object(), std::move(text));
}

std::string ProjectOrDefault(const std::string& p) {
  return p.empty() ? "default" : p;
}

// A reply with status false: the project service's answer keeps its code and detail; the core
// service's carries its info as message and the detail as cause.
Error Unsuccessful(Side side, const api::Response& r) {
  std::string cause = "响应不成功, " + r.detail();
  if (side == Side::kProject) return Error::New(400, r.code(), nlohmann::json::object(), cause);
  ResponseError e;
  e.status_code = 400;
  e.code = r.code();
  e.message = r.info();
  e.cause = std::move(cause);
  e.has_cause = true;
  return Error::Response(std::move(e));
}

enum class Expect { kArray, kObject, kNothing };

// Judges the result text by what the caller expects. An empty text is an empty list for kArray but
// an error for kObject; for kNothing the text is not even parsed.
Result<nlohmann::json> Decode(const api::Response& r, Expect expect) {
  if (expect == Expect::kNothing) return nlohmann::json();
  if (r.result().empty()) {
    if (expect == Expect::kArray) return nlohmann::json::array();
    return Fail("解析请求结果错误, empty result");
  }
  auto j = ParseJsonOrDiscarded(r.result());
  if (j.is_discarded()) return Fail("解析请求结果错误, invalid JSON");
  // A JSON null also counts as an empty list, so callers that ask for an array never have to
  // handle null.
  if (expect == Expect::kArray && j.is_null()) return nlohmann::json::array();
  if (expect == Expect::kArray && !j.is_array()) return Fail("解析请求结果错误, expected an array");
  if (expect == Expect::kObject && !j.is_object()) return Fail("解析请求结果错误, expected an object");
  return j;
}

}  // namespace

// Holds the state behind the client, chiefly the two resolvers and the cached token. Member order
// matters, because the constructor moves the options in first and the later initialisers read them
// from there.
struct GrpcPlatformClient::Impl {
  PlatformOptions options;
  std::chrono::seconds timeout;
  detail::ServiceResolver project;
  detail::ServiceResolver core;

  Mutex token_mu;  // held while a token is fetched
  std::string token GUARDED_BY(token_mu);
  SteadyClock::time_point token_expiry GUARDED_BY(token_mu);

  // A role without a configured name, or with an empty one, is looked up under the role itself,
  // such as "core".
  static std::string NameOf(const PlatformOptions& o, const std::string& role) {
    auto it = o.services.find(role);
    return it != o.services.end() && !it->second.empty() ? it->second : role;
  }
  static int MaxBytes(const PlatformOptions& o) {
    // Zero or a negative limit selects 100 MiB: 100 * 1024 * 1024 = 104857600 bytes.
    return (o.limit_mib > 0 ? o.limit_mib : 100) * 1024 * 1024;
  }

  Impl(std::shared_ptr<etcd::Client> etcd, PlatformOptions o)
      : options(std::move(o)),
        timeout(options.timeout_seconds > 0 ? options.timeout_seconds : 120),
        project(etcd, NameOf(options, "project"), options.metadata, MaxBytes(options)),
        core(etcd, NameOf(options, "core"), options.metadata, MaxBytes(options)) {}

  // One call: resolve the service, set deadline and metadata, check the reply's status.
  Result<api::Response> Invoke(Side side, const char* what, const std::string* project_name,
                               const std::string& auth, const Call& call) {
    auto& resolver = side == Side::kProject ? project : core;
    auto channel = resolver.Channel();
    if (!channel.ok()) return Fail("获取客户端错误," + channel.error().Text());
    grpc::ClientContext ctx;
    // Set after the channel lookup, so time spent in the registry does not count against the call.
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    // A null pointer sends no project header at all, while an empty name sends "default".
    if (project_name) ctx.AddMetadata("x-request-project", ProjectOrDefault(*project_name));
    // AccessToken passes an empty auth, since its request is the one that obtains the token.
    if (!auth.empty()) ctx.AddMetadata("authorization", "Bearer " + auth);
    if (options.debug)
      log::Info("平台接口调用: {} 项目:{}", what, project_name ? ProjectOrDefault(*project_name) : "");
    api::Response reply;
    auto st = call(*channel, ctx, &reply);
    if (!st.ok()) {
      // Only this status drops the cached channel. The failed call is not retried here; the next
      // one looks the service up again.
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE) resolver.Invalidate(*channel);
      return Fail("请求错误, " + st.error_message());
    }
    if (!reply.status()) return Unsuccessful(side, reply);
    return reply;
  }

  Result<std::string> AccessToken() {
    // Held across the fetch, so callers that find the token expired wait and can reuse the one a
    // single request brings. Invoke must therefore not call back into AccessToken, which would
    // lock token_mu twice.
    MutexLock lock(token_mu);
    if (!token.empty() && SteadyClock::now() < token_expiry) return token;
    Side side;
    std::string project_id;
    // The type decides which service issues the token: "tenant" asks the project service without a
    // project header, "project" asks the core service and names the configured project.
    if (options.type == "tenant") {
      side = Side::kProject;
    } else if (options.type == "project") {
      side = Side::kCore;
      project_id = options.project_id;
    } else {
      return Fail("未知ak、sk类型");
    }
    ::platform::TokenRequest req;
    req.set_ak(options.ak);
    req.set_sk(options.sk);
    DS_ASSIGN_OR_RETURN(
        auto reply,
        Invoke(side, "Token", side == Side::kCore ? &project_id : nullptr, {},
               [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& ctx, api::Response* r) {
                 if (side == Side::kProject)
                   return ::platform::ProjectService::NewStub(ch)->Token(&ctx, req, r);
                 return ::platform::AuthService::NewStub(ch)->Token(&ctx, req, r);
               }));
    DS_ASSIGN_OR_RETURN(auto result, Decode(reply, Expect::kObject));
    auto tok = result.find("token");
    if (tok == result.end() || !tok->is_string() || tok->get<std::string>().empty()) {
      return Fail("解析请求结果错误, no token");
    }
    // A reply without expiresIn counts as 0: the token serves this call and is fetched again for
    // the next.
    int64_t expires_in = result.value("expiresIn", int64_t{0});
    // Renew a little before the platform would refuse it, so a call never leaves with a dying token.
    auto margin = std::chrono::seconds(std::min<int64_t>(30, expires_in / 10));
    token = tok->get<std::string>();
    // The margin is a tenth of the lifetime, at most 30 seconds: 3600 gives 3570 seconds of use,
    // 100 gives 90.
    token_expiry = SteadyClock::now() + std::chrono::seconds(expires_in) - margin;
    return token;
  }

  // The path for calls that need a token; if none can be had, the call is not made. The lambda may
  // capture its request by reference because it runs before this method returns.
  Result<nlohmann::json> Authorized(Side side, const char* what, const std::string* project_name,
                                    Expect expect, const Call& call) {
    DS_ASSIGN_OR_RETURN(auto tok, AccessToken());
    DS_ASSIGN_OR_RETURN(auto reply, Invoke(side, what, project_name, tok, call));
    return Decode(reply, expect);
  }
};

GrpcPlatformClient::GrpcPlatformClient(std::shared_ptr<etcd::Client> etcd, PlatformOptions options)
    : impl_(std::make_unique<Impl>(std::move(etcd), std::move(options))) {}

GrpcPlatformClient::~GrpcPlatformClient() = default;

// Later calls fail when they ask their resolver for a channel; a call in progress keeps its own
// reference to the channel it uses.
void GrpcPlatformClient::Close() {
  impl_->project.Close();
  impl_->core.Close();
}

Result<nlohmann::json> GrpcPlatformClient::QueryProject() {
  api::QueryRequest req;
  req.set_query("{}");
  return impl_->Authorized(Side::kProject, "QueryProject", nullptr, Expect::kArray,
                           [&](const auto& ch, grpc::ClientContext& ctx, api::Response* r) {
                             return ::platform::ProjectService::NewStub(ch)->Query(&ctx, req, r);
                           });
}

Result<nlohmann::json> GrpcPlatformClient::QueryProjectAvailable() {
  ::platform::Empty req;
  return impl_->Authorized(Side::kProject, "QueryProjectAvailable", nullptr, Expect::kArray,
                           [&](const auto& ch, grpc::ClientContext& ctx, api::Response* r) {
                             return ::platform::ProjectService::NewStub(ch)->QueryAvailable(&ctx, req, r);
                           });
}

Result<nlohmann::json> GrpcPlatformClient::QuerySetting(const std::string& project) {
  api::QueryRequest req;
  req.set_query("null");
  return impl_->Authorized(Side::kCore, "QuerySetting", &project, Expect::kArray,
                           [&](const auto& ch, grpc::ClientContext& ctx, api::Response* r) {
                             return ::platform::SettingService::NewStub(ch)->Query(&ctx, req, r);
                           });
}

Result<nlohmann::json> GrpcPlatformClient::GetTableSchema(const std::string& project,
                                                          const std::string& table_id) {
  // Refused before a token or channel is requested, so an empty id costs no network traffic.
  if (table_id.empty()) return Fail("id为空");
  api::GetOrDeleteRequest req;
  req.set_id(table_id);
  return impl_->Authorized(Side::kCore, "GetTableSchema", &project, Expect::kObject,
                           [&](const auto& ch, grpc::ClientContext& ctx, api::Response* r) {
                             return ::platform::TableSchemaService::NewStub(ch)->Get(&ctx, req, r);
                           });
}

Status GrpcPlatformClient::CreateLog(const std::string& project, const nlohmann::json& entry) {
  if (entry.is_null()) return Fail("插入数据为空");
  std::string data;
  try {
    // dump throws on strings that are not valid UTF-8; catching it keeps the failure in the
    // returned Status.
    data = entry.dump();
  } catch (const nlohmann::json::exception&) {
    return Fail("marshal 插入数据为空");
  }
  api::CreateRequest req;
  req.set_data(std::move(data));
  // kNothing ignores the reply's result text; success rests on the reply's status, which Invoke
  // has checked.
  auto r = impl_->Authorized(Side::kCore, "CreateLog", &project, Expect::kNothing,
                             [&](const auto& ch, grpc::ClientContext& ctx, api::Response* resp) {
                               return ::platform::LogService::NewStub(ch)->Create(&ctx, req, resp);
                             });
  if (!r.ok()) return r.error();
  return Ok();
}

Result<nlohmann::json> GrpcPlatformClient::GetRecord(const std::string& project, const std::string& kind,
                                                     const std::string& id) {
  if (id.empty()) return Fail("id为空");
  ::platform::RecordRequest req;
  req.set_kind(kind);
  req.set_id(id);
  return impl_->Authorized(Side::kCore, "GetRecord", &project, Expect::kObject,
                           [&](const auto& ch, grpc::ClientContext& ctx, api::Response* r) {
                             return ::platform::RecordService::NewStub(ch)->Get(&ctx, req, r);
                           });
}

Result<nlohmann::json> GrpcPlatformClient::GetSystemVariable(const std::string& project,
                                                             const std::string& name) {
  if (name.empty()) return Fail("id为空");
  api::GetOrDeleteRequest req;
  // The variable's name travels in the request's id field, which is why the empty-name error
  // speaks of an id.
  req.set_id(name);
  return impl_->Authorized(Side::kCore, "GetSystemVariable", &project, Expect::kObject,
                           [&](const auto& ch, grpc::ClientContext& ctx, api::Response* r) {
                             return ::platform::SystemVariableService::NewStub(ch)->Get(&ctx, req, r);
                           });
}

}  // namespace ds::platform
