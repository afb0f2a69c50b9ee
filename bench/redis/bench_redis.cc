// Round trips of the Redis clients and the rate limiter against the local servers.
#include <benchmark/benchmark.h>

#include <sstream>

#include "redis/client.h"
#include "redis/gcra_limiter.h"
#include "support/test_env.h"

namespace {

using namespace ds::redis;

// Splits at commas without trimming: "a:1,b:2" gives two addresses, an empty text gives none.
std::vector<std::string> ClusterAddrs() {
  std::vector<std::string> out;
  std::stringstream in(ds::testing::RedisClusterAddrs());
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

// Keeps one client per mode, made on first use, so later runs and the threads of a run share its
// connections.
std::unique_ptr<Client>& SharedClient(bool cluster) {
  static std::unique_ptr<Client> single, clustered;
  auto& c = cluster ? clustered : single;
  if (!c) {
    ClientOptions o;
    o.type = cluster ? "CLUSTER" : "";
    o.addrs = cluster ? ClusterAddrs() : std::vector<std::string>{ds::testing::RedisAddr()};
    c = std::move(NewClient(o)).value();
  }
  return c;
}

// Each thread reads its own key. The Set stands before the timed loop, so only Get is measured.
void BM_Get(benchmark::State& state) {
  auto& c = SharedClient(state.range(0) == 1);
  std::string key = "ds-bench:get:" + std::to_string(state.thread_index());
  (void)c->Set(key, "value", std::chrono::milliseconds(60000));
  for (auto _ : state) {
    auto r = c->Get(key);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
  }
}
// Real time, since a round trip is mostly waiting, which CPU time would leave out.
BENCHMARK(BM_Get)->ArgName("cluster")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// The static limiter is built once and shared by the threads and by later runs. Only errors are
// reported; a refused request still counts as a round trip.
void BM_GcraAllow(benchmark::State& state) {
  RingOptions o;
  o.addrs = {ds::testing::RedisAddr()};
  static GcraLimiter limiter(std::make_shared<Ring>(o));
  std::string key = "ds-bench:" + std::to_string(state.thread_index()) + ":rate";
  for (auto _ : state) {
    auto r = limiter.Allow(key, 1000000);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_GcraAllow)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
