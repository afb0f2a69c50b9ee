#include "api/request_ctx.h"

#include "catalog/errors.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace ds::api {

metadb::Ctx MetaCtx(const http::Context& ctx) {
  if (ctx.deadline == std::chrono::steady_clock::time_point::max()) return metadb::Ctx::Background();
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  return metadb::Ctx::WithTimeout(std::max(left, std::chrono::milliseconds(1)));
}

Result<metadb::QueryOption> ListOption(const http::Context& ctx, int code) {
  DS_ASSIGN_OR_RETURN(nlohmann::json j, http::QueryParam(ctx, code));
  if (j.is_null()) return metadb::QueryOption{};
  auto o = metadb::QueryOption::FromJson(j);
  if (!o.ok()) return catalog::Field400(code, "query", o.error().Text());
  return o;
}

void WriteStatus(http::Context& ctx, const Status& st) {
  if (!st.ok()) return http::WriteError(ctx, st.error());
  http::WriteJson(ctx, 200, nlohmann::json{{"status", "OK"}});
}

}  // namespace ds::api
