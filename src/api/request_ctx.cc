/*
 * Holds the request steps the area handlers share, from decoding the list query to building the
 * operation trace.
 */
#include "api/request_ctx.h"

#include "catalog/errors.h"
#include "common/errors.h"
#include "http/request_helpers.h"

namespace ds::api {

metadb::Ctx MetaCtx(const http::Context& ctx) {
  return ctx.deadline;
}

Result<metadb::QueryOption> ListOption(const http::Context& ctx, int code) {
  DS_ASSIGN_OR_RETURN(nlohmann::json j, http::QueryParam(ctx, code));
  // No query given means default options, not an error.
  if (j.is_null()) return metadb::QueryOption{};
  auto o = metadb::QueryOption::FromJson(j);
  if (!o.ok()) return catalog::Field400(code, "query", o.error().Text());
  return o;
}

http::Answer StatusAnswer(const Status& st) {
  if (!st.ok()) return st.error();
  return http::Reply::Json(nlohmann::json{{"status", "OK"}});
}

Result<oplog::OperationTrace> BuildOperationTrace(http::Context& ctx) {
  // Verified claims are stored in ctx.token, so a later call on the same request skips the
  // parsing. With neither claims nor a token parser the request is refused, which guarantees that
  // token is set below.
  if (!ctx.token) {
    if (!ctx.tokens) return errors::InvalidToken();
    DS_ASSIGN_OR_RETURN(auth::TokenClaims claims, ctx.tokens->Parse(http::TokenOf(ctx.req)));
    ctx.token = std::move(claims);
  }
  oplog::OperationTrace t;
  t.user = ctx.token->user_id;
  t.project = http::ProjectOf(ctx);
  t.remote_addr = http::RemoteAddrOf(ctx.req);
  t.from_web = true;
  t.request_type = ctx.req.headers.Get("Request-Type");
  return t;
}

}  // namespace ds::api
