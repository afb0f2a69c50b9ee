/*
 * Answers requests in two stages. Prepare decodes the target, finds the route, checks the token
 * and counts the request, then names where the work goes on; Handle runs Dispatch and records the
 * time and the status. The two share the Context: the path, route, token verdict and rate decision
 * found in the first stage are there for the second, and Dispatch decodes and routes by itself
 * when the Context was not prepared. The constructor fixes the routes, the middleware chains and
 * the set of metric series, which requests then look up without changing.
 */
#include "http/engine.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "common/log.h"
#include "http/envelope.h"
#include "http/request_helpers.h"
#include "http/swagger.h"

namespace ds::http {
namespace {

// The API page's folder, and its address typed without the closing slash (answered with a redirect).
bool IsSwaggerPath(const std::string& path) {
  return path == "/ds/swagger" || path.rfind("/ds/swagger/", 0) == 0;
}

std::string StatusClass(int status) {
  return std::to_string(status / 100) + "xx";
}

// Splits the target into the decoded path and the decoded query pairs; false on a malformed escape.
bool DecodeTarget(Request& req, std::string* bad) {
  // For "/a%20b?x=1&&flag" the path becomes "/a b" and the pairs are x=1 and flag with an empty
  // value; the empty piece between the two "&" is skipped. Without a "?" q is npos, so the path is
  // the whole target.
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  if (!PercentDecode(raw_path, &req.path)) {
    *bad = std::string(raw_path);
    return false;
  }
  std::string_view rest = req.raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!PercentDecode(pair.substr(0, eq), &k, true) ||
        (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), &v, true))) {
      *bad = std::string(pair);
      return false;
    }
    req.query.emplace_back(std::move(k), std::move(v));
  }
  return true;
}

// A header that says who is asking or for which project must be given once: two values would let one
// step read the first and another the last.
const char* RepeatedIdentityHeader(const Headers& h) {
  // The count starts anew for each name and ignores case, so "Authorization" with "authorization"
  // is a repeat, while one of each header is fine. The result points to a string literal and stays
  // valid after the call.
  for (const char* name : {"Authorization", "x-request-project"}) {
    int n = 0;
    for (const auto& f : h.fields()) {
      if (EqualsIgnoreCase(f.name, name) && ++n > 1) return name;
    }
  }
  return nullptr;
}

// The prefix must end at a slash or at the end of the path: "/ds/pprof" and "/ds/pprof/x" match
// the prefix "/ds/pprof", "/ds/pprofile" does not.
bool StartsWithSegment(std::string_view path, std::string_view prefix) {
  return path.substr(0, prefix.size()) == prefix &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Lines "Name:   value" of /proc/self/status.
std::string ProcStatus(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the comparison, so a name never matches a longer one that begins with
    // it. "VmRSS:   1234 kB" yields "1234 kB", unit included; a missing line yields the empty
    // text.
    if (line.rfind(name + ":", 0) == 0) {
      size_t b = line.find_first_not_of(" \t", name.size() + 1);
      return b == std::string::npos ? std::string() : line.substr(b);
    }
  }
  return {};
}

}  // namespace

Engine::Engine(EngineOptions opts, EngineDeps deps, const RouteRegistrar& routes)
    : opts_(std::move(opts)), deps_(std::move(deps)), started_(std::chrono::steady_clock::now()) {
  // The registrar must run first: the API description and the metric series below are built from
  // the routes it adds.
  if (routes) routes(router_);
  if (deps_.metrics) {
    // The callback holds its own share of the counter instead of `this`, so it stays valid if the
    // registry outlives the engine.
    deps_.metrics->Gauge("ds_http_requests_in_flight", "HTTP requests being handled.", [n = in_flight_] {
      return std::vector<std::pair<metrics::Labels, double>>{{{}, static_cast<double>(n->load())}};
    });
  }
  auto tracer = deps_.tracer ? deps_.tracer : std::make_shared<const trace::Tracer>();
  std::vector<Handler> common;
  // The order here is the order of the chain. Language comes before the token step so that a
  // refusal there can be worded in the caller's language, and the rate limit comes after it
  // because only accepted tokens are counted.
  common.push_back(TraceStep(tracer));
  common.push_back(RecoveryStep());
  common.push_back(LanguageStep());
  if (opts_.cors.enable) common.push_back(CorsStep(opts_.cors));
  common.push_back(TokenStep(opts_.root_user));
  if (deps_.limiter) common.push_back(RateLimitStep(deps_.limiter, opts_.rate_count));
  if (opts_.gzip.enable) common.push_back(GzipStep(opts_.gzip));
  router_.Seal(common);
  if (opts_.swagger) {
    swagger_doc_ = SwaggerDocument(router_.routes(), opts_.description).dump();
    auto files = LoadSwaggerUi(opts_.swagger_ui_dir, "doc.json", opts_.description.title);
    if (files.ok()) {
      swagger_files_ = std::move(files).value();
    } else {
      log::Warn("API页面使用简易页面 (scripts/packages.sh 安装 Swagger UI): {}", files.error());
    }
  }
  // The 404 answer is the last step behind the same common steps, so an unknown path passes
  // through them like a route does.
  not_found_chain_ = common;
  not_found_chain_.push_back([](Context& ctx) { WriteError(ctx, errors::NoRoute()); });
  if (deps_.metrics) {
    // Record looks labels up with at(), which throws on an absent key, so every name RouteLabel
    // can return must be entered here. Routes that share a pattern under different methods share
    // one entry, as emplace keeps the first.
    for (const auto& r : router_.routes()) series_.emplace(r.pattern, std::make_unique<RouteSeries>());
    for (const char* own :
         {"/ds/healthz", "/ds/readyz", "/metrics", "/ds/pprof", "/ds/swagger/", "unmatched"}) {
      series_.emplace(own, std::make_unique<RouteSeries>());
    }
  }
}

void Engine::Reject(int status, const std::string& reason, Response& res) {
  // WriteError needs a Context, so an empty one is made and only its answer is kept. It has no
  // request behind it, hence the default language and log context; `status` serves as both HTTP
  // status and error code.
  Context ctx;
  ctx.messages = deps_.messages.get();
  WriteError(ctx, Error::New(status, status, nlohmann::json::object(), reason));
  res = std::move(ctx.res);
}

// Each path reports through `ready`, either at once or from a callback. The callbacks hold `ctx`
// by reference and the engine by pointer, so both must stay alive until `ready` has been called.
// Checks that need no I/O come first.
void Engine::Prepare(Context& ctx, bool has_body, const LoopRef& loop, std::function<void(Placement)> ready) {
  ctx.messages = deps_.messages.get();
  ctx.tokens = deps_.tokens.get();
  ctx.target_decoded = true;
  if (!DecodeTarget(ctx.req, &ctx.target_error)) {
    // The text doubles as the failure flag that Dispatch tests, so it must not stay empty after a
    // failed decode.
    if (ctx.target_error.empty()) ctx.target_error = "%";
    return ready(Placement::kInline);  // answered 400 from memory
  }
  // A refusal before the body is read, localised like any other answer.
  auto refuse = [&ctx](const std::function<void(Placement)>& done, const Error& e) {
    // The chain has not run yet, so the language is settled here before WriteError picks the text.
    LanguageStep()(ctx);
    WriteError(ctx, e);
    done(Placement::kAnswered);
  };
  if (const char* repeated = RepeatedIdentityHeader(ctx.req.headers)) {
    // Without a body there is no reading to save: Dispatch repeats this check and gives the
    // answer.
    if (!has_body) return ready(Placement::kInline);
    return refuse(ready, Error::New(400, 400, nlohmann::json::object(),
                                    std::string("the header \"") + repeated + "\" is given more than once"));
  }
  const std::string& path = ctx.req.path;
  const bool runtime = StartsWithSegment(path, "/ds/pprof");
  const InlineCheck* inline_if = nullptr;
  bool business = false;
  if (!runtime) {
    if (opts_.swagger && ctx.req.method == "GET" && IsSwaggerPath(path)) {
      return ready(Placement::kInline);
    }
    if (ctx.req.method == "GET" && (path == "/ds/healthz" || path == "/ds/readyz")) {
      // Readiness asks the components, which may wait on them.
      return ready(path == "/ds/healthz" || !deps_.readiness ? Placement::kInline : Placement::kWorker);
    }
    if (opts_.metrics && deps_.metrics && ctx.req.method == "GET" && path == "/metrics") {
      return ready(Placement::kInline);
    }
    Router::Match m;
    // A match is kept in the Context, which spares Dispatch a second lookup. Only pointers to the
    // chain and the inline check are taken from `m`, so what they point to must outlive the
    // request.
    if (router_.Find(ctx.req.method, path, &m)) {
      business = true;
      ctx.route = m.info->pattern;
      ctx.params = std::move(m.params);
      ctx.SetChain(m.chain);
      inline_if = m.inline_if;
    }
  }
  const std::string token = TokenOf(ctx.req);
  if (token.empty() || !ctx.tokens) {
    // Nothing to look up: the chain answers from memory (the token step refuses business routes).
    if (has_body && (business || runtime)) return refuse(ready, errors::InvalidToken());
    // The runtime figures go to a worker even without a token, because Dispatch parses the token
    // itself. An unknown path has no route and stays inline for its 404.
    return ready(runtime ? Placement::kWorker : PlaceByRoute(ctx, inline_if));
  }
  // The outcome has three forms: no verdict leaves the check to the chain on a worker, a bad token
  // on a request with a body is refused now, and anything else is stored for the token step. A bad
  // token without a body is therefore stored too, and the chain words the refusal.
  ctx.tokens->ParseAsync(loop, token,
                         [this, &ctx, has_body, business, runtime, inline_if, loop, ready = std::move(ready),
                          refuse](std::optional<Result<auth::TokenClaims>> verdict) {
                           if (!verdict) return ready(Placement::kWorker);  // the chain checks it on a worker
                           if (!verdict->ok() && has_body && (business || runtime)) {
                             return refuse(ready, verdict->error());
                           }
                           ctx.req.token_verdict = std::move(*verdict);
                           // Runtime figures are served outside the chain, so they take no part in
                           // the rate limit.
                           if (runtime) return ready(Placement::kWorker);
                           PrepareRate(ctx, loop, PlaceByRoute(ctx, inline_if), ready);
                         });
}

void Engine::PrepareRate(Context& ctx, const LoopRef& loop, Placement placement,
                         const std::function<void(Placement)>& ready) {
  const auto& verdict = ctx.req.token_verdict;
  // The rate step counts only requests whose token the token step accepts.
  if (!deps_.limiter || !verdict || !verdict->ok()) return ready(placement);
  // A browser's request goes through the CORS step first, which may answer it: leave it to the chain.
  if (opts_.cors.enable && ctx.req.headers.Has("Origin")) return ready(Placement::kWorker);
  const auth::TokenClaims& claims = **verdict;
  const std::string project = ProjectOf(ctx);
  std::string counted;
  // An spm token is counted for the project the request names; other tokens must carry that same
  // project in their claims, and a mismatch is not counted at all.
  if (claims.token_type == auth::kTokenTypeSpm) {
    counted = project;
  } else if (claims.project_id != project) {
    return ready(placement);  // the token step refuses it
  } else {
    counted = project;
  }
  // Project "p1" is counted under "p1:rate". The key is stored beside the decision so that the
  // rate step can tell what the decision was made for.
  ctx.req.rate_key = counted + ":rate";
  RateLimit limit{opts_.rate_count, opts_.rate_count, std::chrono::milliseconds(1000)};
  deps_.limiter->AllowAsync(loop, ctx.req.rate_key, limit,
                            [&ctx, placement, ready](std::optional<Result<RateDecision>> d) {
                              if (!d) return ready(Placement::kWorker);  // the chain counts it on a worker
                              ctx.req.rate_decision = std::move(*d);
                              ready(placement);
                            });
}

Placement Engine::PlaceByRoute(const Context& ctx, const InlineCheck* inline_if) const {
  if (ctx.route.empty()) return Placement::kInline;  // the 404 answer
  // A route without an inline check goes to a worker, so a handler that may wait stays off the I/O
  // thread unless its route's check accepts this request.
  return inline_if && (*inline_if)(ctx) ? Placement::kInline : Placement::kWorker;
}

void Engine::Handle(Context& ctx) {
  // The clock starts here, so time spent in Prepare or waiting for a worker is not part of the
  // recorded duration.
  const auto start = std::chrono::steady_clock::now();
  in_flight_->fetch_add(1, std::memory_order_relaxed);
  Dispatch(ctx);
  in_flight_->fetch_sub(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool access = opts_.access_log && log::Enabled(log::Level::kInfo);
  if (!deps_.metrics && !access) return;
  // The label is taken after Dispatch because a request that was not prepared gets its route only
  // there.
  const std::string route = RouteLabel(ctx);
  if (deps_.metrics) Record(route, ctx.req.method, ctx.res.status, seconds);
  if (access) {
    log::Info(ctx.log, "access method={} route={} status={} duration_ms={:.1f} project={} bytes={}",
              ctx.req.method, route, ctx.res.status, seconds * 1000, ProjectOf(ctx), ctx.res.body.size());
  }
}

void Engine::Record(const std::string& route, const std::string& method, int status, double seconds) {
  // The class is an index into six slots: 404 gives 4, and a status outside 0 to 599 is clamped to
  // the nearest end instead of running past the array.
  const size_t cls = static_cast<size_t>(std::clamp(status / 100, 0, 5));
  // The caller chooses the method text: only the usual methods are labels of their own, so that odd
  // ones cannot grow the series without bound.
  static constexpr std::array<std::string_view, kMethodLabels> kMethods = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "OTHER"};
  // The search stops before the last entry, so an unlisted method such as "PROPFIND" ends at index
  // 7, which is "OTHER".
  const size_t m =
      static_cast<size_t>(std::find(kMethods.begin(), kMethods.end() - 1, method) - kMethods.begin());
  // RouteLabel names only routes, the engine's own paths and "unmatched", all keys of series_; the
  // registry is asked (under its lock) only the first time a route answers with a method and status class.
  Series& s = (*series_.at(route))[m][cls];
  // The acquire loads pair with the release stores below, so a thread that sees a pointer also
  // sees the series behind it. The two are stored one after the other, hence the test for either
  // being null.
  metrics::CounterSeries* c = s.requests.load(std::memory_order_acquire);
  metrics::HistogramSeries* h = s.duration.load(std::memory_order_acquire);
  if (c == nullptr || h == nullptr) {
    const metrics::Labels labels = {
        {"route", route}, {"method", std::string(kMethods[m])}, {"code", StatusClass(status)}};
    c = &deps_.metrics->Counter("ds_http_requests_total", "HTTP requests answered.", labels);
    h = &deps_.metrics->Histogram("ds_http_request_duration_seconds", "Time to answer an HTTP request.",
                                  labels);
    s.requests.store(c, std::memory_order_release);
    s.duration.store(h, std::memory_order_release);
  }
  c->Add();
  h->Observe(seconds);
}

void Engine::Dispatch(Context& ctx) {
  // Decoding appends to the query pairs, so a second pass over a prepared request would double
  // them.
  if (!ctx.target_decoded) {
    ctx.messages = deps_.messages.get();
    ctx.tokens = deps_.tokens.get();
    ctx.target_decoded = true;
    if (!DecodeTarget(ctx.req, &ctx.target_error) && ctx.target_error.empty()) ctx.target_error = "%";
  }
  if (!ctx.target_error.empty()) {
    WriteError(ctx, Error::New(400, 400, nlohmann::json::object(),
                               "invalid URL escape \"" + ctx.target_error + "\""));
    return;
  }
  // Prepare leaves a repeated header without a body to this check, and a request that was not
  // prepared meets it here for the first time.
  if (const char* repeated = RepeatedIdentityHeader(ctx.req.headers)) {
    WriteError(ctx, Error::New(400, 400, nlohmann::json::object(),
                               std::string("the header \"") + repeated + "\" is given more than once"));
    return;
  }
  // These tests follow the same order and conditions as those in Prepare, which chose the thread
  // by them. A new path that may wait has to be added to both, or Prepare would take it for
  // unknown and place it on the I/O thread.
  const std::string& path = ctx.req.path;
  if (StartsWithSegment(path, "/ds/pprof")) {
    // Process figures (pid, memory, load) are for operators: a valid token is required.
    auto claims =
        ctx.tokens ? ctx.tokens->Parse(TokenOf(ctx.req)) : Result<auth::TokenClaims>(errors::InvalidToken());
    if (claims.ok())
      ServeRuntime(ctx);
    else
      WriteError(ctx, claims.error());
  } else if (opts_.swagger && ctx.req.method == "GET" && IsSwaggerPath(path)) {
    ServeSwagger(ctx);
  } else if (ctx.req.method == "GET" && (path == "/ds/healthz" || path == "/ds/readyz")) {
    ServeHealth(ctx, path == "/ds/readyz");
  } else if (opts_.metrics && deps_.metrics && ctx.req.method == "GET" && path == "/metrics") {
    ctx.res.status = 200;
    ctx.res.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    ctx.res.body = deps_.metrics->Exposition();
    ctx.res.written = true;
  } else {
    // An empty route can also mean that Prepare found no match; the lookup is then repeated and
    // ends in the 404 chain.
    if (ctx.route.empty()) {  // not routed while prepared
      Router::Match m;
      if (router_.Find(ctx.req.method, path, &m)) {
        ctx.route = m.info->pattern;
        ctx.params = std::move(m.params);
        ctx.SetChain(m.chain);
      } else {
        ctx.SetChain(&not_found_chain_);
      }
    }
    ctx.Next();
  }
}

// Labels never contain the caller's own path: a route gives its pattern, "/ds/swagger/index.html"
// gives "/ds/swagger/" and "/ds/pprofile" gives "unmatched". The method plays no part, so a POST
// to "/metrics" that ends in 404 is still labelled "/metrics".
std::string Engine::RouteLabel(const Context& ctx) {
  if (!ctx.route.empty()) return ctx.route;
  const std::string& path = ctx.req.path;
  for (const char* own : {"/ds/healthz", "/ds/readyz", "/metrics"}) {
    if (path == own) return own;
  }
  if (StartsWithSegment(path, "/ds/pprof")) return "/ds/pprof";
  if (IsSwaggerPath(path)) return "/ds/swagger/";
  return "unmatched";
}

void Engine::ServeHealth(Context& ctx, bool readiness) {
  nlohmann::ordered_json j;
  ctx.res.status = 200;
  j["status"] = "ok";
  // Only readiness asks the components: a failing one turns "/ds/readyz" into a 503 that names it,
  // while "/ds/healthz" still answers 200.
  if (readiness && deps_.readiness) {
    const std::vector<std::string> failing = deps_.readiness();
    if (!failing.empty()) {
      ctx.res.status = 503;
      j["status"] = "unavailable";
      j["failing"] = failing;
    }
  }
  ctx.res.headers.Set("Content-Type", "application/json; charset=utf-8");
  ctx.res.body = j.dump();
  ctx.res.written = true;
}

void Engine::ServeRuntime(Context& ctx) {
  nlohmann::ordered_json j;
  j["pid"] = static_cast<int64_t>(::getpid());
  j["uptimeSeconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  j["threads"] = ProcStatus("Threads");
  j["rss"] = ProcStatus("VmRSS");
  j["virtualMemory"] = ProcStatus("VmSize");
  j["hardwareConcurrency"] = std::thread::hardware_concurrency();
  // The extra figures are read without a lock, so the owner must set them before requests arrive;
  // until then the "server" entry is left out.
  if (figures_) j["server"] = figures_();
  WriteJson(ctx, 200, j);
}

void Engine::ServeSwagger(Context& ctx) {
  if (ctx.req.path == "/ds/swagger") {
    // The page's own links are relative to the folder: send the address typed without the slash there.
    ctx.res.status = 301;
    ctx.res.headers.Set("Location", "/ds/swagger/");
    ctx.res.written = true;
    return;
  }
  // The path is known to start with the folder here, since IsSwaggerPath admits just two forms and
  // the other returned above. What remains is an exact key into the files loaded at construction;
  // the request never opens a file.
  std::string rest(std::string_view(ctx.req.path).substr(std::string_view("/ds/swagger/").size()));
  if (rest.empty()) rest = "index.html";
  // The generated description is tested first, so a loaded file of the same name cannot take its
  // place.
  if (rest == "doc.json") {
    WriteRaw(ctx, 200, kJsonContentType, swagger_doc_);
  } else if (swagger_files_.empty()) {
    WriteRaw(ctx, 200, "text/html; charset=utf-8", SwaggerPage("doc.json", opts_.description.title));
  } else if (auto it = swagger_files_.find(rest); it != swagger_files_.end()) {
    // The files change only with a new build: browsers may keep them for a while.
    ctx.res.headers.Set("Cache-Control", "public, max-age=3600");
    WriteRaw(ctx, 200, it->second.content_type, it->second.body);
  } else {
    WriteError(ctx, errors::NoRoute());
  }
}

HttpService::HttpService(ServerOptions server, EngineOptions opts, EngineDeps deps,
                         const RouteRegistrar& routes)
    : engine_(std::make_shared<Engine>(std::move(opts), std::move(deps), routes)),
      server_(std::make_unique<HttpServer>(std::move(server), engine_)) {
  HttpServer* s = server_.get();
  // The figures hold a plain pointer because the server already shares ownership of the engine.
  // They are set before Start can be called, and engine_ is declared before server_, so the server
  // is destroyed first.
  engine_->SetRuntimeFigures([s] {
    auto st = s->stats();
    return nlohmann::json{{"ioThreads", st.io_threads},
                          {"workers", st.workers},
                          {"openConnections", st.open_connections},
                          {"requestsInFlight", st.requests_in_flight},
                          {"requestsTotal", st.requests_total}};
  });
}

}  // namespace ds::http
