// The handler objects of the five API areas. The route table (api/routes.h) registers every route
// against these interfaces; a business module plugs in by overriding the methods of its area. Each
// method returns its answer as a value (a reply or an error) and the frame writes it. A method that is
// not overridden answers "not implemented" (501), never a made-up success. Implementations must be
// safe for concurrent calls (they are shared by all requests).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "http/context.h"
#include "http/envelope.h"
#include "oplog/operation_trace.h"

namespace ds::api {

using http::Answer;
using http::Context;

// Module names written into the log context of each area's requests.
inline constexpr char kModuleGroup[] = "分组管理";
inline constexpr char kModuleInterface[] = "接口管理";
inline constexpr char kModuleInvoke[] = "调用接口";
inline constexpr char kModuleDataset[] = "数据集";
inline constexpr char kModuleView[] = "视图";

// 501 naming the route; the default of every method below.
Answer AnswerNotImplemented(const Context& ctx);

// Result of an interface invocation, optionally with the upstream HTTP answer to relay.
struct UpstreamResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // first value of each header
};
struct InvocationResult {
  std::variant<nlohmann::json, std::string> value;  // JSON value, or raw bytes sent unchanged
  std::optional<UpstreamResponse> upstream;
  // For interfaces that keep results: answered from a kept one (X-Cache: hit, and its Age) or not.
  std::optional<std::pair<bool, std::int64_t>> cache;
};

class GroupApi {
 public:
  virtual ~GroupApi() = default;
  // POST /ds/group/validate
  virtual Answer ValidateDBSetting(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/group
  virtual Answer Query(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/group/:id
  virtual Answer Get(Context& ctx) { return AnswerNotImplemented(ctx); }
  // Whether Get would answer this request from memory, without waiting on a database: the route's
  // inline check, called on the connection's I/O thread before the middleware chain. Must never
  // block; false sends the request to the worker pool.
  virtual bool GetAnswersFromMemory(const Context&) const { return false; }
  // POST /ds/group
  virtual Answer Create(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PATCH /ds/group/:id
  virtual Answer Update(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PUT /ds/group/:id
  virtual Answer Replace(Context& ctx) { return AnswerNotImplemented(ctx); }
  // DELETE /ds/group/:id
  virtual Answer Delete(Context& ctx) { return AnswerNotImplemented(ctx); }
  // DELETE /ds/group/many
  virtual Answer DeleteMany(Context& ctx) { return AnswerNotImplemented(ctx); }
};

class InterfaceApi {
 public:
  virtual ~InterfaceApi() = default;
  // GET /ds/interface
  virtual Answer Query(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/interface/:id
  virtual Answer Get(Context& ctx) { return AnswerNotImplemented(ctx); }
  // As GroupApi::GetAnswersFromMemory, for GET /ds/interface/:id.
  virtual bool GetAnswersFromMemory(const Context&) const { return false; }
  // POST /ds/interface
  virtual Answer Create(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PATCH /ds/interface/:id
  virtual Answer Update(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PUT /ds/interface/:id
  virtual Answer Replace(Context& ctx) { return AnswerNotImplemented(ctx); }
  // DELETE /ds/interface/:id
  virtual Answer Delete(Context& ctx) { return AnswerNotImplemented(ctx); }
  // DELETE /ds/interface/many
  virtual Answer DeleteMany(Context& ctx) { return AnswerNotImplemented(ctx); }
};

// POST /ds/p/:key. The route decodes the key and the body, sets "#project" of an object body to the
// request's project (replacing any the caller sent), builds
// the operation trace and relays the result; the implementation only invokes.
class InvokeApi {
 public:
  virtual ~InvokeApi() = default;
  virtual Result<InvocationResult> Proxy(Context& ctx, const std::string& key, nlohmann::json body,
                                         const oplog::OperationTrace& trace);
};

class DatasetApi {
 public:
  virtual ~DatasetApi() = default;
  // POST /ds/dataset/table/preview
  virtual Answer Preview(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/dataset/table
  virtual Answer QueryDatasets(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/dataset/table/:id
  virtual Answer FindDatasetById(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PATCH /ds/dataset/table/:id
  virtual Answer EditDataset(Context& ctx) { return AnswerNotImplemented(ctx); }
  // POST /ds/dataset/table
  virtual Answer SaveDataset(Context& ctx) { return AnswerNotImplemented(ctx); }
  // DELETE /ds/dataset/table/:id
  virtual Answer DeleteDatasetTable(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PUT /ds/dataset/table
  virtual Answer DumpDataset(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/dataset/field/list/:tableId
  virtual Answer FieldsByTable(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PATCH .../field/batch/:tableId
  virtual Answer UpdateBatchFields(Context& ctx) { return AnswerNotImplemented(ctx); }
  // POST .../field/reload/:tableId
  virtual Answer ReloadFields(Context& ctx) { return AnswerNotImplemented(ctx); }
  // POST .../field/custom/:tableId
  virtual Answer CreateCustomField(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PATCH .../custom/:tableId/:fid
  virtual Answer UpdateCustomField(Context& ctx) { return AnswerNotImplemented(ctx); }
  // DELETE .../custom/:tableId/:fid
  virtual Answer DeleteCustomField(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/dataset/jst/schema/:tableId
  virtual Answer JSONSchema(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/dataset/jst/data/:tableId
  virtual Answer QueryData(Context& ctx) { return AnswerNotImplemented(ctx); }
};

class ViewApi {
 public:
  virtual ~ViewApi() = default;
  // POST /ds/view/preview
  virtual Answer Preview(Context& ctx) { return AnswerNotImplemented(ctx); }
  // GET /ds/view
  virtual Answer QueryViews(Context& ctx) { return AnswerNotImplemented(ctx); }
  // PATCH /ds/view/:id
  virtual Answer UpdateView(Context& ctx) { return AnswerNotImplemented(ctx); }
  // POST /ds/view
  virtual Answer SaveView(Context& ctx) { return AnswerNotImplemented(ctx); }
  // DELETE /ds/view/:id
  virtual Answer DeleteView(Context& ctx) { return AnswerNotImplemented(ctx); }
};

}  // namespace ds::api
