// Shared bits of the area handlers: the metadata deadline of a request, the list query, the operation
// trace, the {"status": "OK"} answer and the change (update/replace) of a stored record whose secrets
// are masked in answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "catalog/secrets.h"
#include "common/result.h"
#include "http/context.h"
#include "http/envelope.h"
#include "http/request_helpers.h"
#include "metadb/ctx.h"
#include "metadb/query_option.h"
#include "oplog/operation_trace.h"

namespace ds::api {

// The request's deadline as a metadata-database context.
metadb::Ctx MetaCtx(const http::Context& ctx);
// The "query" parameter as a QueryOption; a malformed one is 400 with `code` and field "query".
Result<metadb::QueryOption> ListOption(const http::Context& ctx, int code);
// {"status": "OK"}, or the error.
http::Answer StatusAnswer(const Status& st);

// The operation trace of a changing request: needs a verified token (the one the token middleware
// checked, else the request's token is verified now).
Result<oplog::OperationTrace> BuildOperationTrace(http::Context& ctx);

// The stored secrets put back where the change sends "******"; refused with `code` when the change
// also moves the record to another target, which would send the stored secret there.
inline Status RestoreSecrets(DataGroupSchema& in, const DataGroupSchema& stored, int code) {
  return catalog::RestoreGroupSecrets(in, stored, code);
}
inline Status RestoreSecrets(catalog::DataInterfaceSchema& in, const catalog::DataInterfaceSchema& stored,
                             int code) {
  return catalog::RestoreInterfaceSecrets(in, stored, code);
}

// PATCH/PUT of a stored record by the route's ":id": `record` is the decoded body. A masked secret sent
// back keeps the stored one (read through `service.Get`) unless the target changes (then `replay_code`),
// then `service.Update` or `service.Replace` runs. Shared by every area whose records carry a "setting"
// with secrets.
template <typename Service, typename Record>
http::Answer ChangeStored(http::Context& ctx, Service& service, Result<Record> record, bool replace,
                          int replay_code) {
  if (!record.ok()) return record.error();
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  const std::string project = http::ProjectOf(ctx);
  const std::string id = ctx.Param("id");
  auto mctx = MetaCtx(ctx);
  if (catalog::HasMaskedValue(record->setting)) {
    DS_ASSIGN_OR_RETURN(auto stored, service.Get(mctx, project, id));
    DS_RETURN_IF_ERROR(RestoreSecrets(*record, stored, replay_code));
  }
  return StatusAnswer(replace ? service.Replace(mctx, project, id, std::move(record).value(), trace)
                              : service.Update(mctx, project, id, std::move(record).value(), trace));
}

}  // namespace ds::api
