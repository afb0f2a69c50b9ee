/*
 * Answers decoded gRPC calls for catalogue records, interface invocation and view previews by
 * calling the area's service and turning its outcome into a reply. The catalogue methods share one
 * path: resolve the project, note it in the call's log context, decode any JSON text in the
 * request, call the service, encode what is sent back. A failing step returns its Error at once,
 * so a reply with status true is built only after the service has succeeded. Update and Replace
 * meet in Change, which puts masked secrets back before writing. Invocation and preview follow the
 * same order but refuse a call without a project.
 */
#include "rpc/providers.h"

#include <utility>
#include <vector>

#include "catalog/codes.h"
#include "catalog/secrets.h"
#include "common/json_error.h"
#include "common/json_text.h"
#include "http/request_helpers.h"
#include "invoke/http_invocation.h"
#include "metadb/query_option.h"
#include "oplog/operation_trace.h"

namespace ds::rpc {
namespace {

// Module names of the log context, as the HTTP areas write them.
constexpr char kModuleGroup[] = "分组管理";
constexpr char kModuleInterface[] = "接口管理";
constexpr char kModuleInvoke[] = "调用接口";
constexpr char kModuleView[] = "视图";

// Failure codes of the group and interface services over gRPC.
constexpr int kCodeGroupQueryOption = 160010016;
constexpr int kCodeGroupEncode = 160010017;
constexpr int kCodeGroupData = 160010020;
constexpr int kCodeGroupCreated = 160010022;
constexpr int kCodeInterfaceQueryOption = 160020006;
constexpr int kCodeInterfaceEncode = 160020027;
constexpr int kCodeInterfaceData = 160020030;
constexpr int kCodeInterfaceCreated = 160020031;

// These failures wrap the underlying error and carry no message of their own (the error replies then
// show the cause).
Error WrapCode(const Error& cause, int code, std::string field = {}) {
  // Only OptionOf names a field; the other callers leave it empty.
  return Error::Wrap(cause, 400, code, nlohmann::json::object(), "", std::move(field));
}

// The project a catalogue call works on ("default" when the metadata names none).
std::string ProjectOf(const Call& call) {
  // Only catalogue calls fall back like this. Proxy and Preview read the metadata themselves and
  // refuse an empty project.
  std::string p = GetMetaData(call).project_id;
  return p.empty() ? "default" : p;
}

// Called before the first step that can fail, so the log context of a refused call also names its
// module and project.
void Enter(Call& call, const char* module, const std::string& project) {
  call.log.module = module;
  call.log.project_id = project;
}

// Passed to the service operations that take a trace. Fields not set here keep their defaults.
oplog::OperationTrace GrpcTrace(const std::string& project) {
  oplog::OperationTrace t;
  t.project = project;
  t.from_grpc = true;
  return t;
}

::api::Response Success(std::string result = {}, int64_t count = 0) {
  ::api::Response r;
  // The count is the page total for Query and the number created for CreateMany; elsewhere it
  // stays 0.
  r.set_status(true);
  r.set_code(200);
  r.set_info("ok");
  r.set_result(std::move(result));
  r.set_count(count);
  return r;
}

Result<std::string> Encode(const nlohmann::json& j) {
  // dump() throws on a string that is not valid UTF-8. Catching it here lets callers treat it like
  // any other Error and add their own code.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return Error::Plain(JsonErrorText(e));
  }
}

Result<metadb::QueryOption> OptionOf(const ::api::QueryRequest& req, int code) {
  // An empty query is valid and gives a default QueryOption, for DeleteMany as well as for Query.
  if (req.query().empty()) return metadb::QueryOption{};
  auto j = ParseJsonText(req.query());
  // Text that is not JSON and JSON that is not a query option share one code and field; only the
  // wrapped cause tells them apart.
  if (!j.ok()) return WrapCode(j.error(), code, "query");
  auto o = metadb::QueryOption::FromJson(*j);
  if (!o.ok()) return WrapCode(o.error(), code, "query");
  return o;
}

template <class T>
Result<T> Decode(const std::string& data, int code) {
  auto j = ParseJsonText(data);
  if (!j.ok()) return WrapCode(j.error(), code);
  // Well-formed JSON of the wrong shape fails here: "{}" sent to CreateMany parses, but get()
  // throws because a vector needs an array. The caller sees the same code as for a syntax error.
  try {
    return j->template get<T>();
  } catch (const std::exception& e) {
    return WrapCode(Error::Plain(JsonErrorText(e)), code);
  }
}

// A record as a catalogue answer shows it. Stored secrets go out in the clear only to the platform's
// own services ("spm" tokens); project tokens are also held by users' sessions and scripts, so their
// answers mask the secrets exactly as the HTTP routes do.
template <class Record>
nlohmann::json Answered(const Call& call, const Record& r) {
  // Masking works on this JSON copy, so the record itself keeps its values.
  nlohmann::json j = r;
  if (!call.service_caller) catalog::MaskAnswerSecrets(j);
  return j;
}

// One overload per record type lets the Change template call a single name. A further record type
// needs its own overload here.
Status RestoreSecrets(DataGroupSchema& in, const DataGroupSchema& stored, int code) {
  return catalog::RestoreGroupSecrets(in, stored, code);
}
Status RestoreSecrets(catalog::DataInterfaceSchema& in, const catalog::DataInterfaceSchema& stored,
                      int code) {
  return catalog::RestoreInterfaceSecrets(in, stored, code);
}

}  // namespace

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::Query(Call& call,
                                                                const ::api::QueryRequest& req) const {
  const std::string project = ProjectOf(call);
  Enter(call, codes_.module, project);
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, OptionOf(req, codes_.query));
  DS_ASSIGN_OR_RETURN(auto page, service_->Query(call.deadline, project, std::move(option)));
  // Starts as an array so that a page without records encodes as "[]" and not as "null".
  nlohmann::json items = nlohmann::json::array();
  // Taken by reference because OpenSecrets changes the record in place. One record that cannot be
  // opened fails the whole query.
  for (auto& r : page.items) {
    // Records are read with their secrets sealed; the platform's own services get them opened.
    if (call.service_caller) DS_RETURN_IF_ERROR(service_->OpenSecrets(r));
    items.push_back(Answered(call, r));
  }
  auto text = Encode(items);
  if (!text.ok()) return WrapCode(text.error(), codes_.encode);
  // The count is the page's Total(), not the number of items in the result text.
  return Success(std::move(text).value(), page.Total());
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::Get(Call& call,
                                                              const ::api::GetOrDeleteRequest& req) const {
  const std::string project = ProjectOf(call);
  Enter(call, codes_.module, project);
  DS_ASSIGN_OR_RETURN(Record r, service_->Get(call.deadline, project, req.id()));
  // Must come before Answered, which copies the record into JSON: opened later, the answer would
  // still hold the sealed values.
  if (call.service_caller) DS_RETURN_IF_ERROR(service_->OpenSecrets(r));
  auto text = Encode(Answered(call, r));
  if (!text.ok()) return WrapCode(text.error(), codes_.encode);
  return Success(std::move(text).value());
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::Delete(Call& call,
                                                                 const ::api::GetOrDeleteRequest& req) const {
  const std::string project = ProjectOf(call);
  Enter(call, codes_.module, project);
  DS_RETURN_IF_ERROR(service_->Delete(call.deadline, project, req.id(), GrpcTrace(project)));
  return Success();
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::Change(Call& call, const ::api::UpdateRequest& req,
                                                                 bool replace) const {
  const std::string project = ProjectOf(call);
  Enter(call, codes_.module, project);
  // Decoded first, so malformed data is refused before the stored record is read or anything is
  // written.
  DS_ASSIGN_OR_RETURN(Record r, Decode<Record>(req.data(), codes_.data));
  // A project caller reads records masked (and any caller may pass on one read over HTTP): a masked
  // secret sent back keeps the stored one, as on the HTTP routes.
  if (catalog::HasMaskedValue(r.setting)) {
    // The extra read happens only when a masked value is present. If it fails, its error is
    // returned and nothing is written.
    DS_ASSIGN_OR_RETURN(Record stored, service_->Get(call.deadline, project, req.id()));
    DS_RETURN_IF_ERROR(RestoreSecrets(r, stored, codes_.secret_replay));
  }
  const auto trace = GrpcTrace(project);
  // Only the chosen branch of the conditional runs, so r is moved once even though both branches
  // name it.
  DS_RETURN_IF_ERROR(replace ? service_->Replace(call.deadline, project, req.id(), std::move(r), trace)
                             : service_->Update(call.deadline, project, req.id(), std::move(r), trace));
  return Success();
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::Update(Call& call,
                                                                 const ::api::UpdateRequest& req) const {
  return Change(call, req, false);
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::Replace(Call& call,
                                                                  const ::api::UpdateRequest& req) const {
  return Change(call, req, true);
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::Create(Call& call,
                                                                 const ::api::CreateRequest& req) const {
  const std::string project = ProjectOf(call);
  Enter(call, codes_.module, project);
  DS_ASSIGN_OR_RETURN(Record r, Decode<Record>(req.data(), codes_.data));
  // r is passed without a move because the answer below is built from it.
  DS_RETURN_IF_ERROR(service_->Create(call.deadline, project, r, GrpcTrace(project)));
  auto text = Encode(Answered(call, r));
  // The record is already created at this point. The separate code lets a caller tell this from a
  // refused create, since repeating the call would ask for a second record.
  if (!text.ok()) return WrapCode(text.error(), codes_.created);
  return Success(std::move(text).value());
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::CreateMany(Call& call,
                                                                     const ::api::CreateRequest& req) const {
  const std::string project = ProjectOf(call);
  Enter(call, codes_.module, project);
  DS_ASSIGN_OR_RETURN(std::vector<Record> records, Decode<std::vector<Record>>(req.data(), codes_.data));
  // The whole list goes to the service in one call, and the records are not echoed: if it reports
  // 3, the reply has count 3 and an empty result.
  DS_ASSIGN_OR_RETURN(int64_t n, service_->CreateMany(call.deadline, project, records, GrpcTrace(project)));
  return Success({}, n);
}

template <class Service, class Record>
Result<::api::Response> CatalogProvider<Service, Record>::DeleteMany(Call& call,
                                                                     const ::api::QueryRequest& req) const {
  const std::string project = ProjectOf(call);
  Enter(call, codes_.module, project);
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, OptionOf(req, codes_.query));
  // Unlike Delete, this passes no trace, and the reply does not say how many records went.
  DS_RETURN_IF_ERROR(service_->DeleteMany(call.deadline, project, option));
  return Success();
}

// The member functions are defined in this source file, so other units can link only against the
// types instantiated here. Another service and record pair needs its own line.
template class CatalogProvider<catalog::DataGroupService, DataGroupSchema>;
template class CatalogProvider<catalog::DataInterfaceService, catalog::DataInterfaceSchema>;

std::shared_ptr<DataGroupProvider> NewDataGroupProvider(std::shared_ptr<catalog::DataGroupService> groups) {
  // CatalogCodes is filled by position: query, data, encode, created, secret replay, module. The
  // constants above list encode before data, and since all are ints a swapped pair would still
  // compile and report the wrong code.
  return std::make_shared<DataGroupProvider>(
      std::move(groups), CatalogCodes{kCodeGroupQueryOption, kCodeGroupData, kCodeGroupEncode,
                                      kCodeGroupCreated, catalog::kCodeGroupSecretReplay, kModuleGroup});
}

std::shared_ptr<DataInterfaceProvider> NewDataInterfaceProvider(
    std::shared_ptr<catalog::DataInterfaceService> interfaces) {
  return std::make_shared<DataInterfaceProvider>(
      std::move(interfaces),
      CatalogCodes{kCodeInterfaceQueryOption, kCodeInterfaceData, kCodeInterfaceEncode, kCodeInterfaceCreated,
                   catalog::kCodeInterfaceSecretReplay, kModuleInterface});
}

Result<::dataService::ProxyResponse> ProxyProvider::Proxy(Call& call,
                                                          const ::dataService::Request& req) const {
  const MetaData md = GetMetaData(call);
  // Checked before anything else, because the project selects the log context, the trace and the
  // data the invocation reads.
  if (md.project_id.empty()) return Error::New400(kCodeProjectEmpty, "项目id为空");
  Enter(call, kModuleInvoke, md.project_id);
  // Set before the data is parsed, so a call refused for bad data is still logged with its key.
  call.log.key = req.key();
  // Only a JSON object is invocation data here (null and empty data included: refused).
  auto data = ParseJsonText(req.data());
  // Two refusals share one code but differ in text: "{" fails here as a syntax error, while "[1]"
  // parses and fails the object check.
  if (!data.ok())
    return Error::Wrap(data.error(), 400, kCodeProxyData, nlohmann::json::object(), "请求数据解析错误");
  // The assignment below relies on this: operator[] with a string key throws on a JSON array and
  // would silently turn null into an object.
  if (!data->is_object()) return Error::New400(kCodeProxyData, "请求数据必须是JSON对象");
  // The templates read system variables and records of the project "#project" names: always the call's
  // checked project, whatever the data says.
  (*data)["#project"] = md.project_id;

  // Filled by position, and the data is moved in, so *data must not be read afterwards.
  invoke::InvokeRequest ir{call.deadline, md.project_id,           GrpcTrace(md.project_id),
                           req.key(),     std::move(data).value(), call.log};
  // The hops come from the call's received metadata, not from the request message, and must be set
  // before Invoke gets the request.
  ir.hops = invoke::ReadHops(FirstValue(call.received, "x-ds-hops"));
  DS_ASSIGN_OR_RETURN(invoke::InvokeOutput out, proxy_->Invoke(ir));

  ::dataService::ProxyResponse reply;
  // Status and code describe the gRPC call itself. An outcome whose upstream answered 404 still
  // has code 200 here, with 404 in http_code.
  reply.set_status(true);
  reply.set_code(200);
  // A string outcome is passed on byte for byte, without quotes or escaping; a JSON outcome is
  // encoded as text.
  if (auto* bytes = std::get_if<std::string>(&out.value)) {
    reply.set_result(std::move(*bytes));
  } else {
    DS_ASSIGN_OR_RETURN(std::string text, Encode(std::get<nlohmann::json>(out.value)));
    reply.set_result(std::move(text));
  }
  // Without an upstream response, headers and http_code keep their message defaults.
  if (out.upstream) {
    nlohmann::json headers = nlohmann::json::object();
    // Every value of a name, under its canonical spelling (HTTP/2 upstreams send names in lower case).
    for (const auto& [name, value] : out.upstream->headers) {
      // The first access creates a null entry, which becomes an array; later values are appended.
      // "set-cookie" and "Set-Cookie" therefore end up in one array, and a single value is still
      // sent as an array.
      auto& values = headers[http::CanonicalHeaderName(name)];
      if (values.is_null()) values = nlohmann::json::array();
      values.push_back(value);
    }
    DS_ASSIGN_OR_RETURN(std::string text, Encode(headers));
    reply.set_headers(std::move(text));
    reply.set_http_code(out.upstream->status);
  }
  return reply;
}

Result<::api::Response> DatasetViewProvider::Preview(Call& call,
                                                     const ::dataService::ViewPreviewReq& req) const {
  const MetaData md = GetMetaData(call);
  if (md.project_id.empty()) return Error::New400(kCodeProjectEmpty, "项目id为空");
  Enter(call, kModuleView, md.project_id);
  // Other modes are refused before the parameters are parsed.
  if (req.mode() != "live") return Error::New400(kCodeLiveOnly, "只支持时时预览");
  // The lambda runs at once and gathers both kinds of failure, bad JSON and JSON that does not fit
  // QueryParam, in one Result. Used directly in Preview, the macro would return the parse error
  // without the preview code and text.
  auto param = [&]() -> Result<sql::QueryParam> {
    DS_ASSIGN_OR_RETURN(nlohmann::json j, ParseJsonText(req.data()));
    try {
      return j.get<sql::QueryParam>();
    } catch (const std::exception& e) {
      return Error::Plain(JsonErrorText(e));
    }
  }();
  // Comes before the check for a missing back end, so invalid parameters get their own code even
  // when no preview is available.
  if (!param.ok())
    return Error::Wrap(param.error(), 400, kCodePreviewParam, nlohmann::json::object(), "预览参数解析错误");
  // As the HTTP routes of areas that have not landed: 501, never a made-up success.
  if (!preview_)
    return Error::New(501, 501, nlohmann::json::object(),
                      "功能尚未实现: dataService.DatasetViewService/Preview");
  DS_ASSIGN_OR_RETURN(dataset::DataPreview preview,
                      preview_(call.deadline, md.project_id, req.datesetid(), *param));
  // Cleared before encoding, so the reply carries no style whatever the back end filled in.
  preview.Style = nullptr;
  // Counts the rows in this preview, which the reply carries beside the encoded text.
  const int64_t rows = static_cast<int64_t>(preview.Data.size());
  DS_ASSIGN_OR_RETURN(std::string text, Encode(preview));
  ::api::Response reply;
  reply.set_status(true);
  reply.set_code(200);
  reply.set_result(std::move(text));
  reply.set_count(rows);
  return reply;
}

}  // namespace ds::rpc
