// The request engine behind the server: decodes the target, serves the runtime figures, the API
// description, the health probes and the metrics outside the chain, finds the route and runs the common
// middleware chain, the route's own steps and its handler (or the 404 answer). The routes come from the
// owner's registrar (the service's route table lives in api/); the engine itself knows none. Built once, then
// shared by all workers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/token_service.h"
#include "http/middleware.h"
#include "http/rate_limiter.h"
#include "http/router.h"
#include "http/server.h"
#include "http/swagger.h"
#include "metrics/registry.h"
#include "trace/span.h"

namespace ds::http {

struct EngineOptions {
  bool swagger = false;        // serve /ds/swagger/*any
  std::string swagger_ui_dir;  // Swagger UI's files (FindSwaggerUiDir); missing: the plain page
  ApiDescription description;  // title and text of the API description
  CorsOptions cors;
  GzipOptions gzip;
  int64_t rate_count = 0;  // App.RateLimiter.Count (used when a limiter is given)
  std::string root_user;   // App.Root.UserName: user of tokens minted for "spm" tokens
  bool metrics = false;    // serve GET /metrics (needs EngineDeps::metrics)
  // One info line per answered request (App.Log.Access): method, route pattern, status, duration,
  // project, trace id and body bytes; never the token, the path's values or a body.
  bool access_log = true;
};

// The names of the components the service needs that are not working now (empty: ready).
using ReadinessCheck = std::function<std::vector<std::string>()>;

// Adds the service's routes to the router; called once while the engine is built.
using RouteRegistrar = std::function<void(Router&)>;

struct EngineDeps {
  std::shared_ptr<const auth::TokenService> tokens;  // required
  std::shared_ptr<const MessageTexts> messages;      // null: messages are the errors' own
  std::shared_ptr<RateLimiter> limiter;              // null: no rate limit
  std::shared_ptr<const trace::Tracer> tracer;       // null: spans only give ids
  std::shared_ptr<metrics::Registry> metrics;        // null: requests are not counted
  ReadinessCheck readiness;                          // null: always ready
};

class Engine final : public RequestSink {
 public:
  Engine(EngineOptions opts, EngineDeps deps, const RouteRegistrar& routes);

  // Decodes and routes the request, checks its token and counts it against the rate limit (the Redis
  // round trips over the loop's own connections), and places it: on the loop when its route's inline
  // check allows (or the engine answers it from memory), else on the worker pool. A request with a body
  // to a business route or the runtime figures that has no valid token, or that repeats an identity
  // header, is refused before its body is read (the answer the chain would give).
  void Prepare(Context& ctx, bool has_body, const LoopRef& loop,
               std::function<void(Placement)> ready) override;
  void Handle(Context& ctx) override;
  void Reject(int status, const std::string& reason, Response& res) override;

  const Router& router() const { return router_; }
  // Extra figures for /ds/pprof (server and pool sizes), set by the owner once wired.
  void SetRuntimeFigures(std::function<nlohmann::json()> figures) { figures_ = std::move(figures); }

 private:
  void ServeRuntime(Context& ctx);
  void ServeSwagger(Context& ctx);
  void ServeHealth(Context& ctx, bool readiness);
  void Dispatch(Context& ctx);
  // The rate-limit step of a request whose token verdict is known, then its placement.
  void PrepareRate(Context& ctx, const LoopRef& loop, Placement placement,
                   const std::function<void(Placement)>& ready);
  // Where a request whose checks need no more I/O goes.
  Placement PlaceByRoute(const Context& ctx, const InlineCheck* inline_if) const;
  // Counts an answered request; the series are found without the registry's lock after first use.
  void Record(const std::string& route, const std::string& method, int status, double seconds);
  // The route label of a request: its pattern, a fixed name for the engine's own paths, else
  // "unmatched" (so callers cannot create series).
  static std::string RouteLabel(const Context& ctx);

  const EngineOptions opts_;
  const EngineDeps deps_;
  Router router_;
  std::vector<Handler> not_found_chain_;
  std::function<nlohmann::json()> figures_;
  std::string swagger_doc_;                          // the API description (the routes are fixed)
  std::map<std::string, StaticFile> swagger_files_;  // empty: the plain page
  const std::chrono::steady_clock::time_point started_;
  std::shared_ptr<std::atomic<std::int64_t>> in_flight_ = std::make_shared<std::atomic<std::int64_t>>(0);
  // Metric series by route label, then method (kMethodLabels, the last one for any other method) and
  // status class (status / 100); the map is fixed once built.
  struct Series {
    std::atomic<metrics::CounterSeries*> requests{nullptr};
    std::atomic<metrics::HistogramSeries*> duration{nullptr};
  };
  static constexpr std::size_t kMethodLabels = 8;
  using RouteSeries = std::array<std::array<Series, 6>, kMethodLabels>;
  std::map<std::string, std::unique_ptr<RouteSeries>, std::less<>> series_;
};

// Engine and server together: what the service's start-up builds and stops.
class HttpService {
 public:
  HttpService(ServerOptions server, EngineOptions opts, EngineDeps deps, const RouteRegistrar& routes);
  // Returns the port actually bound (for the registry entry).
  Result<int> Start() { return server_->Start(); }
  // Finishes requests in flight, then closes (the HTTP half of shutdown).
  void Stop() { server_->Stop(); }
  int port() const { return server_->port(); }
  const Engine& engine() const { return *engine_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace ds::http
