/*
 * Builds preview answers and reads the caller's caching wish from the request headers.
 */
#include "api/preview_reply.h"

#include <string>

#include "http/request_helpers.h"

namespace ds::api {

http::Reply PreviewReply(const dataset::DataPreview& preview) {
  http::Reply reply = http::Reply::Json(nlohmann::json(preview));
  if (preview.Kept) {
    reply.WithHeader("X-Cache", preview.Kept->hit ? "hit" : "miss");
    // Age is sent only on a hit; a miss gets X-Cache alone.
    if (preview.Kept->hit) reply.WithHeader("Age", std::to_string(preview.Kept->age_sec));
  }
  return reply;
}

bool WantsFresh(const http::Context& ctx) {
  return http::AsksForFreshResult(ctx.req.headers.Get("Cache-Control"));
}

}  // namespace ds::api
