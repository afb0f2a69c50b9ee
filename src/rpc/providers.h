// The providers of the four gRPC services: each decodes the request, calls the business operation of
// its area with the call's project and an operation trace marked as coming over gRPC (such changes
// write no operation-log entry), and encodes the reply. They keep no state between calls and are
// shared by all calls (thread-safe when the services they hold are).
//
// Every call has passed the token check of the frame (project tokens bound to the call's project, or
// "spm" service tokens). Records are answered with their stored secrets only to "spm" callers, the
// platform's own services; a project token's answers mask them with the same function as HTTP.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/api.pb.h"
#include "catalog/data_group_service.h"
#include "catalog/data_interface_service.h"
#include "common/result.h"
#include "dataService/ds.pb.h"
#include "dataset/requests.h"
#include "invoke/proxy.h"
#include "rpc/call.h"
#include "sql/query_param.h"

namespace ds::rpc {

// The codes of one catalogue service's own failures (the business operation's pass through as they are).
struct CatalogCodes {
  int query = 0;          // `query` is not a valid QueryOption (field "query")
  int data = 0;           // `data` is not the record (or record list)
  int encode = 0;         // the result of Query or Get cannot be encoded
  int created = 0;        // the created record cannot be encoded
  int secret_replay = 0;  // "******" sent back while the record moves to another target
  const char* module = "";
};

// Data groups (DataGroupService) and data interfaces (DataInterfaceService) share one shape.
template <class Service, class Record>
class CatalogProvider {
 public:
  CatalogProvider(std::shared_ptr<Service> service, CatalogCodes codes)
      : service_(std::move(service)), codes_(codes) {}

  Result<::api::Response> Query(Call& call, const ::api::QueryRequest& req) const;
  Result<::api::Response> Get(Call& call, const ::api::GetOrDeleteRequest& req) const;
  Result<::api::Response> Delete(Call& call, const ::api::GetOrDeleteRequest& req) const;
  Result<::api::Response> Update(Call& call, const ::api::UpdateRequest& req) const;
  Result<::api::Response> Replace(Call& call, const ::api::UpdateRequest& req) const;
  Result<::api::Response> Create(Call& call, const ::api::CreateRequest& req) const;
  Result<::api::Response> CreateMany(Call& call, const ::api::CreateRequest& req) const;
  Result<::api::Response> DeleteMany(Call& call, const ::api::QueryRequest& req) const;

 private:
  Result<::api::Response> Change(Call& call, const ::api::UpdateRequest& req, bool replace) const;

  std::shared_ptr<Service> service_;
  CatalogCodes codes_;
};

using DataGroupProvider = CatalogProvider<catalog::DataGroupService, DataGroupSchema>;
using DataInterfaceProvider = CatalogProvider<catalog::DataInterfaceService, catalog::DataInterfaceSchema>;

std::shared_ptr<DataGroupProvider> NewDataGroupProvider(std::shared_ptr<catalog::DataGroupService> groups);
std::shared_ptr<DataInterfaceProvider> NewDataInterfaceProvider(
    std::shared_ptr<catalog::DataInterfaceService> interfaces);

// dataService.DataService: the invocation of a data interface by its key.
class ProxyProvider {
 public:
  explicit ProxyProvider(std::shared_ptr<invoke::Proxy> proxy) : proxy_(std::move(proxy)) {}
  Result<::dataService::ProxyResponse> Proxy(Call& call, const ::dataService::Request& req) const;

 private:
  std::shared_ptr<invoke::Proxy> proxy_;
};

// The live preview of an unsaved view configuration over a dataset (the view-query core of the BI back
// end, `viewPublic`): deadline, project, dataset id, the decoded query parameters; the preview carries
// no style. Supplied by the wiring; thread-safe.
using ViewLivePreview =
    std::function<Result<dataset::DataPreview>(const Deadline& deadline, const std::string& project,
                                               const std::string& dataset_id, const sql::QueryParam& param)>;

// dataService.DatasetViewService.
class DatasetViewProvider {
 public:
  // An empty `preview` (no view back end in this build) answers every valid request with code 501
  // "功能尚未实现: ...", as the HTTP routes of unfinished areas do.
  explicit DatasetViewProvider(ViewLivePreview preview) : preview_(std::move(preview)) {}
  Result<::api::Response> Preview(Call& call, const ::dataService::ViewPreviewReq& req) const;

 private:
  ViewLivePreview preview_;
};

// Codes of the invocation and view services.
inline constexpr int kCodeProjectEmpty = 160030003;  // "项目id为空"
inline constexpr int kCodeProxyData = 160030004;     // `data` is not a JSON object
inline constexpr int kCodeLiveOnly = 123456789;      // "只支持时时预览"
inline constexpr int kCodePreviewParam = 160070007;  // "预览参数解析错误"

}  // namespace ds::rpc
