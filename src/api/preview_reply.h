// The answer of a dataset or view preview: the preview as JSON and, for kept previews, the X-Cache
// ("hit" or "miss") and Age headers.
#pragma once

#include "dataset/requests.h"
#include "http/context.h"
#include "http/envelope.h"

namespace ds::api {

http::Reply PreviewReply(const dataset::DataPreview& preview);

// Whether the request asks for a fresh result (Cache-Control: no-cache).
bool WantsFresh(const http::Context& ctx);

}  // namespace ds::api
