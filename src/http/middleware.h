// The steps of the common middleware chain, in the order the frame runs them: trace header and span,
// recovery, language, CORS, token, rate limit, gzip; and the migration password check of the dataset
// dump route. Each returns a Handler that calls ctx.Next() to continue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/rate_limiter.h"
#include "trace/span.h"

namespace ds::http {

struct CorsOptions {
  bool enable = false;
  std::vector<std::string> allow_origins;  // "*" allows every origin
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  bool allow_credentials = false;
  int max_age_sec = 0;
};

struct GzipOptions {
  bool enable = false;
  std::vector<std::string> excluded_extensions;  // ".png"
  std::vector<std::string> excluded_paths;       // path prefixes
};

// Starts the request's span (continuing an incoming "traceparent"), sets "X-Trace-Id" on "/ds" paths
// and the traceId/spanId of the log context; ends the span after the chain.
Handler TraceStep(std::shared_ptr<const trace::Tracer> tracer);
// Turns an exception escaping a later step into the internal error, logged as "[panic]: ...".
Handler RecoveryStep();
// Chooses ctx.lang: query "lang", header "x-request-locale", best Accept-Language match among the
// message texts' languages (the first of them when nothing matches), else "zh".
Handler LanguageStep();
std::string ChooseLanguage(const Request& req, const std::vector<std::string>& languages);
Handler CorsStep(CorsOptions opts);
// Verifies the token when one is given; "spm" tokens are exchanged for a "project" token of the
// request's project and user `root_user`. A matched business route needs a token; every other token
// (whatever its type) must name the request's project.
Handler TokenStep(std::string root_user);
// Counts a request that carries a verified token against "<project>:rate" (the token's project, else
// the request's) with `count` requests per second; requests without one are not counted.
Handler RateLimitStep(std::shared_ptr<RateLimiter> limiter, int64_t count);
Handler GzipStep(GzipOptions opts);
// The dataset dump route: header "x-ds-migrate-pw" must equal `password` (compared in constant time);
// an empty password refuses every request.
Handler MigratePasswordStep(std::string password);

bool ConstantTimeEquals(const std::string& a, const std::string& b);
// gzip at the best compression level; false when zlib fails.
bool GzipCompress(const std::string& in, std::string* out);

}  // namespace ds::http
