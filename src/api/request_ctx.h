// Shared bits of the catalogue's HTTP handlers: the metadata deadline of a request and the list query.
#pragma once

#include "common/result.h"
#include "http/context.h"
#include "metadb/ctx.h"
#include "metadb/query_option.h"

namespace ds::api {

// The request's deadline as a metadata-database context.
metadb::Ctx MetaCtx(const http::Context& ctx);
// The "query" parameter as a QueryOption; a malformed one is 400 with `code` and field "query".
Result<metadb::QueryOption> ListOption(const http::Context& ctx, int code);
// Writes {"status": "OK"} or the error.
void WriteStatus(http::Context& ctx, const Status& st);

}  // namespace ds::api
