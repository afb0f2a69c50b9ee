// The handler objects of the five API areas. The frame registers every route against these
// interfaces; a business module plugs in by overriding the methods of its area. A method that is not
// overridden answers "not implemented" (501), never a made-up success. Implementations must be safe
// for concurrent calls (they are shared by all requests).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"
#include "http/context.h"
#include "http/request_helpers.h"
#include "oplog/operation_trace.h"

namespace ds::http {

// Answers 501 naming the route; the default of every method below.
void AnswerNotImplemented(Context& ctx);

class GroupApi {
 public:
  virtual ~GroupApi() = default;
  virtual void ValidateDBSetting(Context& ctx) { AnswerNotImplemented(ctx); }  // POST /ds/group/validate
  virtual void Query(Context& ctx) { AnswerNotImplemented(ctx); }              // GET /ds/group
  virtual void Get(Context& ctx) { AnswerNotImplemented(ctx); }                // GET /ds/group/:id
  virtual void Create(Context& ctx) { AnswerNotImplemented(ctx); }             // POST /ds/group
  virtual void Update(Context& ctx) { AnswerNotImplemented(ctx); }             // PATCH /ds/group/:id
  virtual void Replace(Context& ctx) { AnswerNotImplemented(ctx); }            // PUT /ds/group/:id
  virtual void Delete(Context& ctx) { AnswerNotImplemented(ctx); }             // DELETE /ds/group/:id
  virtual void DeleteMany(Context& ctx) { AnswerNotImplemented(ctx); }         // DELETE /ds/group/many
};

class InterfaceApi {
 public:
  virtual ~InterfaceApi() = default;
  virtual void Query(Context& ctx) { AnswerNotImplemented(ctx); }       // GET /ds/interface
  virtual void Get(Context& ctx) { AnswerNotImplemented(ctx); }         // GET /ds/interface/:id
  virtual void Create(Context& ctx) { AnswerNotImplemented(ctx); }      // POST /ds/interface
  virtual void Update(Context& ctx) { AnswerNotImplemented(ctx); }      // PATCH /ds/interface/:id
  virtual void Replace(Context& ctx) { AnswerNotImplemented(ctx); }     // PUT /ds/interface/:id
  virtual void Delete(Context& ctx) { AnswerNotImplemented(ctx); }      // DELETE /ds/interface/:id
  virtual void DeleteMany(Context& ctx) { AnswerNotImplemented(ctx); }  // DELETE /ds/interface/many
};

// POST /ds/p/:key. The frame decodes the key and the body, adds "#project" to an object body, builds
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
  virtual void Preview(Context& ctx) { AnswerNotImplemented(ctx); }          // POST /ds/dataset/table/preview
  virtual void QueryDatasets(Context& ctx) { AnswerNotImplemented(ctx); }    // GET /ds/dataset/table
  virtual void FindDatasetById(Context& ctx) { AnswerNotImplemented(ctx); }  // GET /ds/dataset/table/:id
  virtual void EditDataset(Context& ctx) { AnswerNotImplemented(ctx); }      // PATCH /ds/dataset/table/:id
  virtual void SaveDataset(Context& ctx) { AnswerNotImplemented(ctx); }      // POST /ds/dataset/table
  virtual void DeleteDatasetTable(Context& ctx) {
    AnswerNotImplemented(ctx);
  }                                                                      // DELETE /ds/dataset/table/:id
  virtual void DumpDataset(Context& ctx) { AnswerNotImplemented(ctx); }  // PUT /ds/dataset/table
  virtual void FieldsByTable(Context& ctx) {
    AnswerNotImplemented(ctx);
  }  // GET /ds/dataset/field/list/:tableId
  virtual void UpdateBatchFields(Context& ctx) {
    AnswerNotImplemented(ctx);
  }                                                                       // PATCH .../field/batch/:tableId
  virtual void ReloadFields(Context& ctx) { AnswerNotImplemented(ctx); }  // POST .../field/reload/:tableId
  virtual void CreateCustomField(Context& ctx) {
    AnswerNotImplemented(ctx);
  }  // POST .../field/custom/:tableId
  virtual void UpdateCustomField(Context& ctx) {
    AnswerNotImplemented(ctx);
  }  // PATCH .../custom/:tableId/:fid
  virtual void DeleteCustomField(Context& ctx) {
    AnswerNotImplemented(ctx);
  }                                                                     // DELETE .../custom/:tableId/:fid
  virtual void JSONSchema(Context& ctx) { AnswerNotImplemented(ctx); }  // GET /ds/dataset/jst/schema/:tableId
  virtual void QueryData(Context& ctx) { AnswerNotImplemented(ctx); }   // GET /ds/dataset/jst/data/:tableId
};

class ViewApi {
 public:
  virtual ~ViewApi() = default;
  virtual void Preview(Context& ctx) { AnswerNotImplemented(ctx); }     // POST /ds/view/preview
  virtual void QueryViews(Context& ctx) { AnswerNotImplemented(ctx); }  // GET /ds/view
  virtual void UpdateView(Context& ctx) { AnswerNotImplemented(ctx); }  // PATCH /ds/view/:id
  virtual void SaveView(Context& ctx) { AnswerNotImplemented(ctx); }    // POST /ds/view
  virtual void DeleteView(Context& ctx) { AnswerNotImplemented(ctx); }  // DELETE /ds/view/:id
};

// The five handler objects; a null member is served by the defaults (every route answers 501).
struct ApiHandlers {
  std::shared_ptr<GroupApi> group;
  std::shared_ptr<InterfaceApi> interface;
  std::shared_ptr<InvokeApi> invoke;
  std::shared_ptr<DatasetApi> dataset;
  std::shared_ptr<ViewApi> view;
};

}  // namespace ds::http
