// The HTTP frame serving GET /ds/group/:id with a handler that answers from memory (so on the I/O
// thread), for run.sh.
//   bench_http_frame_server <port> [--rate-limit <redis host:port>] [--workers N] [--io N]
// Prints a valid token and its project on the first line of standard output ("<token> <project>"),
// then serves until SIGINT/SIGTERM. Log records go to standard error.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "http/engine.h"
#include "http/envelope.h"
#include "redis/gcra_limiter.h"
#include "redis/ring.h"

namespace {

// The one route, registered on the frame directly: no database work, no business route table.
void Routes(ds::http::Router& router) {
  ds::http::RouteGroup g(router, "/ds/group", "group");
  g.Add("GET", "/:id", "bench", ds::http::Respond([](ds::http::Context& ctx) -> ds::http::Answer {
          return ds::http::Reply::Json(nlohmann::json{{"id", ctx.Param("id")}, {"name", "bench"}});
        }),
        {}, ds::http::AlwaysInline());
}

// The service's GCRA limiter on a one-shard rate-limit ring.
class RingLimiter : public ds::http::RateLimiter {
 public:
  explicit RingLimiter(const std::string& addr)
      : limiter_(std::make_shared<ds::redis::Ring>(ds::redis::RingOptions{{addr}})) {}
  ds::Result<ds::http::RateDecision> Allow(const std::string& key,
                                           const ds::http::RateLimit& limit) override {
    DS_ASSIGN_OR_RETURN(auto r, limiter_.Allow(key, limit.rate));
    return ds::http::RateDecision{r.allowed, r.remaining, r.retry_after, r.reset_after};
  }
  void AllowAsync(const ds::LoopRef& loop, const std::string& key, const ds::http::RateLimit& limit,
                  AsyncDone done) override {
    limiter_.AllowAsync(loop, key, limit.rate,
                        [done](std::optional<ds::Result<ds::redis::RateLimitResult>> r) {
                          if (!r) return done(std::nullopt);
                          if (!r->ok()) return done(ds::Result<ds::http::RateDecision>(r->error()));
                          const auto& v = **r;
                          done(ds::Result<ds::http::RateDecision>(
                              ds::http::RateDecision{v.allowed, v.remaining, v.retry_after, v.reset_after}));
                        });
  }

 private:
  ds::redis::GcraLimiter limiter_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_frame_server <port> [--rate-limit host:port] [--workers N] [--io N]\n";
    return 2;
  }
  ds::http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = std::stoi(argv[1]);
  std::string redis;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rate-limit")) redis = argv[i + 1];
    if (!std::strcmp(argv[i], "--workers")) so.workers = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--io")) so.io_threads = std::stoi(argv[i + 1]);
  }
  ds::log::Options lo;
  lo.level = 0;
  lo.output = "stderr";
  ds::log::Setup(lo);
  auto tokens = std::make_shared<ds::auth::TokenService>(
      ds::auth::TokenSettings{"HS512", "bench-key", 86400, ""}, nullptr);
  ds::http::EngineOptions eo;
  ds::http::EngineDeps deps{tokens, nullptr, nullptr, nullptr};
  if (!redis.empty()) {
    deps.limiter = std::make_shared<RingLimiter>(redis);
    eo.rate_count = 100000000;  // counted on every request, never refused
  }
  ds::http::HttpService svc(so, eo, deps, Routes);
  auto port = svc.Start();
  if (!port.ok()) {
    std::cerr << port.error().Text() << "\n";
    return 1;
  }
  const std::string project = "bench-" + std::to_string(::getpid());
  std::cout << tokens->Issue("bench", project, "project")->access_token << " " << project << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  svc.Stop();
  return 0;
}
