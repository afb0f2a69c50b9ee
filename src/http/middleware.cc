/*
 * Builds the handlers that wrap a request before its route runs. ctx.Next() runs the rest of the
 * chain inside the calling step, so code before it sees the request and code after it sees the
 * finished answer. A step that returns without that call has set the answer itself. State travels
 * in the Context: the token step must run before the rate limit, which counts only when ctx.token
 * is set. Tracing has to enclose recovery, so that its span still ends when a later step throws.
 * Settings are captured once, when the chain is built, and stay constant across requests.
 */
#include "http/middleware.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "common/log.h"
#include "common/panic.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace ds::http {
namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // Without this exit a blank-only text would reach substr with npos as its start, which throws.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// The primary language in lower case: "zh-CN" and "ZH_tw" both give "zh", and a tag without a
// separator is kept whole.
std::string BaseOf(const std::string& tag) {
  return Lower(tag.substr(0, tag.find_first_of("-_")));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: the unsigned subtraction would wrap for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Handler TraceStep(std::shared_ptr<const trace::Tracer> tracer) {
  return [tracer](Context& ctx) {
    trace::SpanContext parent = trace::ParseTraceparent(ctx.req.headers.Get("traceparent"));
    ctx.span = tracer->Start(ctx.req.method + " " + (ctx.route.empty() ? ctx.req.path : ctx.route), parent);
    // Set before ctx.Next() so that log lines of later steps carry the ids.
    ctx.log.otel_trace_id = ctx.span.context.trace_id;
    ctx.log.otel_span_id = ctx.span.context.span_id;
    // Also set before the chain runs; recovery keeps the header fields, so an internal error still
    // carries the trace id.
    if (ctx.req.path.rfind("/ds", 0) == 0) ctx.res.headers.Set("X-Trace-Id", ctx.span.context.trace_id);
    ctx.Next();
    // Filled in only now because the status is final after the chain. End takes the span by move,
    // so ctx.span must not be used afterwards.
    ctx.span.attributes = {{"http.method", ctx.req.method},
                           {"http.target", ctx.req.path},
                           {"http.route", ctx.route},
                           {"http.status_code", std::to_string(ctx.res.status)}};
    ctx.span.error = ctx.res.status >= 500;
    tracer->End(std::move(ctx.span));
  };
}

Handler RecoveryStep() {
  return [](Context& ctx) {
    std::string what;
    try {
      ctx.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    log::Panic(ctx.log, what);
    // Whatever a failed step left half-written is replaced by the internal error.
    ctx.res = Response{200, ctx.res.headers, {}, false};
    // The error body is plain text, so an encoding announced for the discarded body would make it
    // unreadable to the client.
    ctx.res.headers.Remove("Content-Encoding");
    WriteInternalError(ctx);
  };
}

// An explicit choice, by query first and then by header, is returned as given, even if empty or
// not among `languages`. Only Accept-Language is matched against the list. For "fr;q=0.5, en-US"
// and the languages {"zh", "en"}, en-US (1.0) is tried before fr (0.5); it has no exact match, but
// its base "en" does, so "en" is returned.
std::string ChooseLanguage(const Request& req, const std::vector<std::string>& languages) {
  if (req.HasQuery("lang")) return req.Query("lang");
  if (const std::string* h = req.headers.Find("x-request-locale")) return *h;
  const std::string* accept = req.headers.Find("Accept-Language");
  if (!accept) return "zh";
  if (languages.empty()) return "zh";
  struct Wanted {
    std::string tag;
    double q;
    size_t order;
  };
  std::vector<Wanted> wanted;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = item.find(';');
    std::string tag = Trim(item.substr(0, semi));
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string param = Trim(item.substr(semi + 1));
      if (param.rfind("q=", 0) == 0) {
        try {
          q = std::stod(param.substr(2));
        } catch (...) {
          // An unreadable weight counts as 0, which drops the tag below instead of failing the
          // request.
          q = 0;
        }
      }
    }
    if (!tag.empty() && tag != "*" && q > 0) wanted.push_back({tag, q, wanted.size()});
  }
  // The stable sort keeps tags of equal weight in the order the client listed them.
  std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.q > b.q; });
  // Both passes run for one tag before the next is tried, so a base match of a preferred tag beats
  // an exact match of a less preferred one.
  for (const auto& w : wanted) {
    for (const auto& l : languages) {
      if (EqualsIgnoreCase(l, w.tag)) return l;
    }
    for (const auto& l : languages) {
      if (BaseOf(l) == BaseOf(w.tag)) return l;
    }
  }
  return languages.front();
}

Handler LanguageStep() {
  return [](Context& ctx) {
    static const std::vector<std::string> kNone;
    ctx.lang = ChooseLanguage(ctx.req, ctx.messages ? ctx.messages->Languages() : kNone);
    ctx.Next();
  };
}

Handler CorsStep(CorsOptions opts) {
  // These three values are derived from `opts` before the lambda's capture moves it away.
  bool all = std::find(opts.allow_origins.begin(), opts.allow_origins.end(), "*") != opts.allow_origins.end();
  std::string methods = Join(opts.allow_methods);
  std::string headers = Join(opts.allow_headers);
  return [opts = std::move(opts), all, methods, headers](Context& ctx) {
    std::string origin = ctx.req.headers.Get("Origin");
    // Without an Origin header the request is not treated as cross-origin, and no CORS fields are
    // added.
    if (origin.empty()) {
      ctx.Next();
      return;
    }
    bool allowed = all || std::any_of(opts.allow_origins.begin(), opts.allow_origins.end(),
                                      [&](const std::string& o) { return o == origin; });
    if (!allowed) {
      ctx.res.status = 403;
      ctx.res.written = true;
      return;
    }
    Headers& h = ctx.res.headers;
    // Browsers reject "*" on answers to requests with credentials, so the caller's origin is
    // echoed in that case, as it is for a listed origin.
    h.Set("Access-Control-Allow-Origin", all && !opts.allow_credentials ? "*" : origin);
    if (!(all && !opts.allow_credentials)) h.Add("Vary", "Origin");
    if (opts.allow_credentials) h.Set("Access-Control-Allow-Credentials", "true");
    // Preflights end here with 204 and no body. Browsers send them without credentials, so the
    // token step would refuse them on a matched route.
    if (ctx.req.method == "OPTIONS") {
      if (!methods.empty()) h.Set("Access-Control-Allow-Methods", methods);
      if (!headers.empty()) h.Set("Access-Control-Allow-Headers", headers);
      if (opts.max_age_sec > 0) h.Set("Access-Control-Max-Age", std::to_string(opts.max_age_sec));
      ctx.res.status = 204;
      ctx.res.written = true;
      return;
    }
    ctx.Next();
  };
}

Handler TokenStep(std::string root_user) {
  return [root_user = std::move(root_user)](Context& ctx) {
    std::string token = TokenOf(ctx.req);
    if (token.empty()) {
      // Every business route needs a token; unmatched paths still reach their 404.
      if (!ctx.route.empty()) {
        WriteError(ctx, errors::InvalidToken());
        return;
      }
      ctx.Next();
      return;
    }
    // The engine usually checked the token on the I/O thread already.
    auto claims = ctx.req.token_verdict ? *ctx.req.token_verdict
                  : ctx.tokens          ? ctx.tokens->Parse(token)
                                        : Result<auth::TokenClaims>(errors::InvalidToken());
    if (!claims.ok()) {
      WriteError(ctx, claims.error());
      return;
    }
    // The project the request names, or "default". A token for "p1" on a request that names no
    // project is therefore refused below as a mismatch.
    const std::string project = ProjectOf(ctx);
    if (claims->token_type == auth::kTokenTypeSpm) {
      auto issued = ctx.tokens->Issue(root_user, project, auth::kTokenTypeProject);
      if (!issued.ok()) {
        WriteError(ctx, issued.error());
        return;
      }
      // The header and the claims change together, so later code sees the same project token
      // whichever of the two it reads.
      ctx.req.headers.Set("Authorization", issued->token_type + " " + issued->access_token);
      claims->token_type = auth::kTokenTypeProject;
      claims->project_id = project;
      claims->user_id = root_user;
    } else if (claims->project_id.empty()) {
      // Only the platform's service tokens may act for any project; every other token, whatever its
      // type says, is bound to the project it names.
      WriteError(ctx,
                 Error::New(401, errors::kCodeTokenInvalid, nlohmann::json::object(), "认证中无项目id信息"));
      return;
    } else if (claims->project_id != project) {
      WriteError(ctx, Error::New(401, errors::kCodeTokenInvalid, nlohmann::json::object(),
                                 "元数据中项目id与认证中项目id不一致"));
      return;
    }
    // Has to precede the move of the claims on the next line.
    ctx.log.user_id = claims->user_id;
    ctx.token = std::move(claims).value();
    ctx.Next();
  };
}

Handler RateLimitStep(std::shared_ptr<RateLimiter> limiter, int64_t count) {
  return [limiter = std::move(limiter), count](Context& ctx) {
    // Only requests with a verified token count, against the project the token was checked for: an
    // anonymous caller naming a project must not be able to use up that project's allowance.
    if (!ctx.token) {
      ctx.Next();
      return;
    }
    // The conditional yields a temporary string in both cases, and binding it to the const
    // reference keeps it alive to the end of the lambda.
    const std::string& project = ctx.token->project_id.empty() ? ProjectOf(ctx) : ctx.token->project_id;
    // Rate and burst are equal: with a count of 50, 50 requests may arrive at once and the
    // allowance refills at 50 per second.
    RateLimit limit{count, count, std::chrono::milliseconds(1000)};
    const std::string key = project + ":rate";
    // The engine usually counted the request on the I/O thread already.
    auto d = ctx.req.rate_decision && ctx.req.rate_key == key ? std::move(*ctx.req.rate_decision)
                                                              : limiter->Allow(key, limit);
    // A failing limiter refuses the request instead of letting it through uncounted.
    if (!d.ok()) {
      log::Error(ctx.log, "查询 Rate Limit 错误: {}", d.error().Text());
      WriteError(ctx, errors::RateLimitStore());
      return;
    }
    ctx.res.headers.Set("X-RateLimit-Remaining", std::to_string(d->remaining));
    if (!d->allowed) {
      ctx.res.headers.Set("X-RateLimit-Limit", std::to_string(count));
      // The delay is in milliseconds.
      ctx.res.headers.Set("X-RateLimit-Delay", std::to_string(d->retry_after.count()));
      WriteError(ctx, errors::TooManyRequests());
      return;
    }
    ctx.Next();
  };
}

// Compresses in a single deflate call. When it returns false, `out` may hold partial data and must
// not be used.
bool GzipCompress(const std::string& in, std::string* out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case size, so one Z_FINISH call can complete the stream.
  out->resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  out->resize(zs.total_out);
  return true;
}

Handler GzipStep(GzipOptions opts) {
  return [opts = std::move(opts)](Context& ctx) {
    const std::string& path = ctx.req.path;
    // Empty entries are skipped because an empty suffix or prefix matches every path and would
    // switch compression off altogether.
    bool excluded = std::any_of(opts.excluded_extensions.begin(), opts.excluded_extensions.end(),
                                [&](const std::string& e) { return !e.empty() && EndsWith(path, e); }) ||
                    std::any_of(opts.excluded_paths.begin(), opts.excluded_paths.end(),
                                [&](const std::string& p) { return !p.empty() && path.rfind(p, 0) == 0; });
    bool accepts = Lower(ctx.req.headers.Get("Accept-Encoding")).find("gzip") != std::string::npos;
    ctx.Next();
    if (excluded || !accepts) return;
    ctx.res.headers.Set("Vary", "Accept-Encoding");
    // A body that already has an encoding must not be compressed a second time.
    if (ctx.res.body.empty() || ctx.res.headers.Has("Content-Encoding")) return;
    std::string zipped;
    if (!GzipCompress(ctx.res.body, &zipped)) return;  // sent uncompressed rather than failed
    ctx.res.body = std::move(zipped);
    ctx.res.headers.Set("Content-Encoding", "gzip");
  };
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // Comparing digests keeps the time independent of where, and whether in length, the texts differ.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

Handler MigratePasswordStep(std::string password) {
  return [password = std::move(password)](Context& ctx) {
    const std::string* given = ctx.req.headers.Find("x-ds-migrate-pw");
    // The order matters: `given` is tested for null before it is dereferenced. A missing header
    // and a wrong password get the same answer.
    if (password.empty() || !given || !ConstantTimeEquals(*given, password)) {
      WriteJson(ctx, 401, nlohmann::json{{"error", "Invalid secret"}});
      return;
    }
    ctx.Next();
  };
}

}  // namespace ds::http
