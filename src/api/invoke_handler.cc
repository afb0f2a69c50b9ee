/*
 * Turns one proxy request into an invocation, adding the hop count and the fresh-result wish read
 * from the headers, and moves the output into the frame's result.
 */
#include "api/invoke_handler.h"

#include "api/request_ctx.h"
#include "http/request_helpers.h"
#include "invoke/http_invocation.h"

namespace ds::api {

Result<InvocationResult> InvokeHandler::Proxy(http::Context& ctx, const std::string& key, nlohmann::json body,
                                              const oplog::OperationTrace& trace) {
  invoke::InvokeRequest req{MetaCtx(ctx), http::ProjectOf(ctx), trace, key, std::move(body), ctx.log};
  req.hops = invoke::ReadHops(ctx.req.headers.Get(invoke::kHopHeader));
  req.fresh = http::AsksForFreshResult(ctx.req.headers.Get("Cache-Control"));
  DS_ASSIGN_OR_RETURN(invoke::InvokeOutput out, proxy_->Invoke(req));
  InvocationResult r;
  r.value = std::move(out.value);
  // Upstream and cache details are optional: each stays unset when the invocation reports none.
  // The cache pair is the hit flag, then the age count.
  if (out.upstream) r.upstream = UpstreamResponse{out.upstream->status, std::move(out.upstream->headers)};
  if (out.cache) r.cache = std::make_pair(out.cache->hit, static_cast<std::int64_t>(out.cache->age.count()));
  return r;
}

}  // namespace ds::api
