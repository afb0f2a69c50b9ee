// Request bodies and the "query" parameter as the route handlers read them: decoding (with the nesting
// bound), the error answer of a refused body, and the printing every accepted value goes through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/context.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace {

void Answer(ds::http::Context& ctx, const ds::Result<nlohmann::json>& r) {
  if (r.ok()) {
    ds::http::WriteJson(ctx, 200, *r);
  } else {
    ds::http::WriteError(ctx, r.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  ds::http::Context ctx;
  ctx.req.body = text;
  Answer(ctx, ds::http::PlainBody(ctx));
  ctx.res = {};
  Answer(ctx, ds::http::WrappedBody(ctx));

  // The same bytes as the "query" parameter, once percent-decoded as the server decodes it.
  std::string decoded;
  if (ds::http::PercentDecode(text, &decoded, true)) {
    ds::http::Context q;
    q.req.query.emplace_back("query", decoded);
    auto r = ds::http::QueryParam(q, 100020001);
    if (r.ok()) (void)r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Answer(q, r);
  }
  (void)ds::http::CanonicalHeaderName(text);
  return 0;
}
