// What the real service promises when its neighbours fail, measured under load: servers of the test's
// own (Redis, etcd, PostgreSQL) are stopped, paused or restarted while a few client threads keep
// sending requests, and the outcomes are counted. Every request must get an answer within its deadline,
// every failure must be the clean error envelope, and the service must answer again soon after the
// neighbour is back, without a restart of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "etcd/client.h"
#include "faults/load.h"
#include "faults/private_servers.h"
#include "sqldb/db.h"
#include "support/external_dbs.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ds::testing::Clock;
using ds::testing::Count;
using ds::testing::Describe;
using ds::testing::Fetch;
using ds::testing::Load;
using ds::testing::Outcome;
using ds::testing::Request;
using ds::testing::Tally;
using json = nlohmann::json;

// The per-request deadline the service is configured with, and the client's own (a little longer, so
// that the service's answer to an expired request can still arrive).
constexpr int kServerTimeoutSec = 5;
constexpr auto kClientDeadline = std::chrono::seconds(kServerTimeoutSec + 3);
// How soon after a neighbour is back the service must answer as before.
constexpr auto kRecovery = 5s;

double Secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Lines of the service's output containing `text`.
int Lines(const std::string& output, const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = output.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

class FaultsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("ds-faults-" + ds::testing::UniqueSuffix());
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::unique_ptr<ds::testing::ServiceProcess> StartService(ds::testing::ServiceOptions o) {
    o.env.push_back("App.Server.HTTP.Timeout=" + std::to_string(kServerTimeoutSec));
    auto svc = std::make_unique<ds::testing::ServiceProcess>(std::move(o));
    EXPECT_TRUE(svc->ok()) << svc->error();
    return svc;
  }
  static Request Get(const ds::testing::ServiceProcess& svc, const std::string& target) {
    return {"GET", target, {{"Authorization", "Bearer " + svc.Token()}}, ""};
  }
  static Request Post(const ds::testing::ServiceProcess& svc, const std::string& target, const json& body) {
    return {"POST",
            target,
            {{"Authorization", "Bearer " + svc.Token()}, {"Content-Type", "application/json"}},
            body.dump()};
  }

  // The promises every outage shares, over all outcomes of a run:
  //  - every request was answered, within its deadline;
  //  - every failure was a clean error envelope;
  //  - from `back` + kRecovery on, every request succeeded, at no less than a third of the rate seen
  //    before the outage (the machine is shared; the rate is a sanity check, not a benchmark).
  static void ExpectAnsweredAndRecovered(const std::vector<Outcome>& all, Clock::time_point begin,
                                         Clock::time_point down, Clock::time_point back,
                                         Clock::time_point end) {
    const Tally overall = Count(all, begin, end);
    EXPECT_EQ(overall.unanswered, 0) << Describe(overall);
    EXPECT_EQ(overall.other, 0) << "failures must be clean envelopes: " << Describe(overall);
    EXPECT_LT(overall.slowest, Secs(kClientDeadline)) << Describe(overall);
    const Tally before = Count(all, begin, down);
    const Tally after = Count(all, back + kRecovery, end);
    EXPECT_GT(before.success, 0) << Describe(before);
    EXPECT_GT(after.total, 0);
    EXPECT_EQ(after.success, after.total) << "after recovery: " << Describe(after);
    const double rate_before = before.Rate(Secs(down - begin));
    const double rate_after = after.Rate(Secs(end - (back + kRecovery)));
    EXPECT_GE(rate_after, rate_before / 3) << "before " << rate_before << "/s, after " << rate_after << "/s";
    std::cout << "[ figures  ] before: " << Describe(before)
              << "\n[ figures  ] outage: " << Describe(Count(all, down, back))
              << "\n[ figures  ] back: " << Describe(Count(all, back, end)) << "\n";
  }

  static inline fs::path root_;
};

// Redis holds the revoked tokens and the rate-limit counters. While it is down a token cannot be
// checked, so requests are refused with the clean 401 envelope (fail closed); when it is back they
// succeed again without a restart of the service.
TEST_F(FaultsTest, RedisOutageFailsClosedAndRecovers) {
  ds::testing::PrivateRedis redis(root_ / "redis-outage");
  ASSERT_TRUE(redis.Start());
  auto svc = StartService({.name = "faults-redis",
                           .redis_addr = redis.addr(),
                           .app = "  RateLimiter: {Enable: true, Count: 100000}\n"});
  ASSERT_TRUE(svc->ok());
  ASSERT_EQ(Fetch(svc->port(), Get(*svc, "/ds/group"), kClientDeadline).status, 200);

  const auto begin = Clock::now();
  Load load(
      svc->port(), 3, [&] { return Get(*svc, "/ds/group"); }, kClientDeadline);
  std::this_thread::sleep_for(2s);
  redis.Stop();
  const auto down = Clock::now();
  std::this_thread::sleep_for(3s);
  const auto restarting = Clock::now();
  ASSERT_TRUE(redis.Start());
  const auto back = Clock::now();
  std::this_thread::sleep_for(kRecovery + 2s);
  const auto all = load.Stop();
  const auto end = Clock::now();

  ExpectAnsweredAndRecovered(all, begin, down, back, end);
  // Fail closed: nothing succeeded while Redis was away, and what was refused was refused as 401
  // (the token check comes before the rate limit).
  const Tally outage = Count(all, down + 200ms, restarting - 200ms);
  EXPECT_EQ(outage.success, 0) << Describe(outage);
  EXPECT_GT(outage.clean_errors, 0) << Describe(outage);
  for (const auto& o : all) {
    if (o.start >= down + 200ms && o.end < restarting) {
      EXPECT_EQ(o.status, 401) << o.body;
    }
  }
}

// The metadata database (PostgreSQL) restarts while requests run, once cleanly and once as a crash.
// Pooled connections broken by the restart are dropped, never handed out again: after the recovery
// window every request succeeds.
TEST_F(FaultsTest, MetadataDatabaseRestartUnderLoad) {
  ds::testing::PrivatePostgres pg(root_ / "meta-pg");
  ASSERT_TRUE(pg.Init());
  ASSERT_TRUE(pg.Start());
  const std::string db = "{DBType: postgres, Postgres: {Host: 127.0.0.1, Port: " + std::to_string(pg.port()) +
                         ", User: postgres, Password: unused, DBName: postgres, SSLMode: disable}, "
                         "MaxIdleConns: 4, MaxOpenConns: 8}";
  auto svc = StartService({.name = "faults-meta", .database = db});
  ASSERT_TRUE(svc->ok());
  const auto made = Fetch(
      svc->port(),
      Post(*svc, "/ds/group",
           {{"name", "meta-restart"}, {"type", "http"}, {"setting", {{"baseUrl", "http://127.0.0.1:9"}}}}),
      kClientDeadline);
  ASSERT_EQ(made.status, 200) << made.body;

  for (const std::string mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    const auto begin = Clock::now();
    Load load(
        svc->port(), 3, [&] { return Get(*svc, "/ds/group"); }, kClientDeadline);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pg.Stop(mode));
    const auto down = Clock::now();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pg.Start());
    const auto back = Clock::now();
    std::this_thread::sleep_for(kRecovery + 2s);
    const auto all = load.Stop();
    ExpectAnsweredAndRecovered(all, begin, down, back, Clock::now());
    EXPECT_GT(Count(all, down + 200ms, back).clean_errors, 0) << "the outage was seen";
  }
}

// An external source restarts under invocation load (POST /ds/p/:key), cleanly and as a crash: the
// same promises for the data-source pool. `stop(crash)` and `start` restart the source's server,
// which already holds the table "items" with the rows (1, 'a') and (2, 'b').
void SourceRestartsUnderInvocationLoad(const std::string& name, const json& setting,
                                       const std::function<bool(bool crash)>& stop,
                                       const std::function<bool()>& start) {
  auto svc = FaultsTest::StartService({.name = name});
  ASSERT_TRUE(svc->ok());
  const auto group =
      Fetch(svc->port(),
            FaultsTest::Post(*svc, "/ds/group", {{"name", "src"}, {"type", "db"}, {"setting", setting}}),
            kClientDeadline);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string key = "faultsrc" + ds::testing::UniqueSuffix(6);
  const auto iface = Fetch(svc->port(),
                           FaultsTest::Post(*svc, "/ds/interface",
                                            {{"name", key},
                                             {"key", key},
                                             {"dataGroup", {{"id", json::parse(group.body)["InsertedID"]}}},
                                             {"setting",
                                              {{"sendType", "query"},
                                               {"rawMode", true},
                                               {"sql", "SELECT name FROM items WHERE id = {{id}}"}}}}),
                           kClientDeadline);
  ASSERT_EQ(iface.status, 200) << iface.body;
  const auto invoke = [&] { return FaultsTest::Post(*svc, "/ds/p/" + key, {{"id", 2}}); };
  const auto first = Fetch(svc->port(), invoke(), kClientDeadline);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_NE(first.body.find("\"b\""), std::string::npos) << first.body;

  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "clean stop");
    const auto begin = Clock::now();
    Load load(svc->port(), 3, invoke, kClientDeadline);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(stop(crash));
    const auto down = Clock::now();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(start());
    const auto back = Clock::now();
    std::this_thread::sleep_for(kRecovery + 2s);
    const auto all = load.Stop();
    FaultsTest::ExpectAnsweredAndRecovered(all, begin, down, back, Clock::now());
    EXPECT_GT(Count(all, down + 200ms, back).clean_errors, 0) << "the outage was seen";
  }
}

TEST_F(FaultsTest, ExternalPostgresSourceRestartUnderInvocationLoad) {
  ds::testing::PrivatePostgres pg(root_ / "source-pg");
  ASSERT_TRUE(pg.Init());
  ASSERT_TRUE(pg.Start());
  {
    auto admin = ds::sqldb::Open("postgres", pg.Dsn("postgres"));
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE((*admin)->Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)").ok());
    ASSERT_TRUE((*admin)->Exec("INSERT INTO items VALUES (1, 'a'), (2, 'b')").ok());
    (*admin)->Close();
  }
  SourceRestartsUnderInvocationLoad(
      "faults-source-pg",
      {{"driverType", "Postgres"},
       {"ip", "127.0.0.1"},
       {"port", pg.port()},
       {"username", "postgres"},
       {"password", "unused"},
       {"dbName", "postgres"}},
      [&](bool crash) { return pg.Stop(crash ? "immediate" : "fast"); }, [&] { return pg.Start(); });
}

TEST_F(FaultsTest, ExternalMariaDbSourceRestartUnderInvocationLoad) {
  ds::testing::PrivateMariaDb my(root_ / "source-mariadb");
  ASSERT_TRUE(my.Init());
  ASSERT_TRUE(my.Start());
  {
    auto admin = ds::sqldb::Open("mysql", my.Dsn(""));
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE((*admin)->Exec("CREATE DATABASE faults").ok());
    ASSERT_TRUE((*admin)->Exec("CREATE TABLE faults.items (id INTEGER PRIMARY KEY, name TEXT)").ok());
    ASSERT_TRUE((*admin)->Exec("INSERT INTO faults.items VALUES (1, 'a'), (2, 'b')").ok());
    (*admin)->Close();
  }
  SourceRestartsUnderInvocationLoad(
      "faults-source-my",
      {{"driverType", "MariaDB"},
       {"ip", "127.0.0.1"},
       {"port", my.port()},
       {"username", "root"},
       {"password", "unused"},
       {"dbName", "faults"}},
      [&](bool crash) {
        my.Stop(crash ? SIGKILL : SIGTERM);
        return true;
      },
      [&] { return my.Start(); });
}

// etcd is away for longer than the registry lease, once hung (paused: connections stay open, nothing
// answers, the lease runs out) and once stopped and started again (connections refused, then made
// anew): the service keeps serving, its entry is back and renewed within one lease period of etcd's
// return, and the entry is removed at shutdown, also when it was written again.
TEST_F(FaultsTest, EtcdOutageLongerThanTheLeaseThenShutdown) {
  constexpr auto kLease = 15s;
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "stopped");
    ds::testing::PrivateEtcd etcd(root_ / (paused ? "etcd-paused" : "etcd-stopped"));
    ASSERT_TRUE(etcd.Start());
    auto svc = StartService({.name = "faults-etcd", .etcd_endpoint = etcd.endpoint()});
    ASSERT_TRUE(svc->ok());
    ds::etcd::EtcdOptions eo;
    eo.endpoints = {etcd.endpoint()};
    eo.request_timeout = 3s;
    auto client = ds::etcd::Client::Connect(eo);
    ASSERT_TRUE(client.ok());
    const std::string prefix = "/microservices/ds-faults-etcd-";
    // The creation revision of the one entry; 0 when there is none (or etcd does not answer).
    const auto entry = [&]() -> int64_t {
      auto kvs = (*client)->GetPrefix(prefix);
      return kvs.ok() && kvs->size() == 1 ? (*kvs)[0].create_revision : 0;
    };
    const int64_t first = entry();
    ASSERT_NE(first, 0);

    const auto begin = Clock::now();
    Load load(
        svc->port(), 2, [&] { return Get(*svc, "/ds/group"); }, kClientDeadline);
    std::this_thread::sleep_for(1s);
    paused ? etcd.Pause() : etcd.Stop();
    const auto down = Clock::now();
    std::this_thread::sleep_for(kLease + 3s);
    if (paused) {
      etcd.Resume();
    } else {
      ASSERT_TRUE(etcd.Start());
    }
    const auto back = Clock::now();
    // Within one lease period: the entry is there and the service's last renewal reached etcd (its
    // readiness says so). A paused etcd let the lease run out, so the entry is a new one.
    EXPECT_TRUE(ds::testing::WaitFor(
        [&] {
          const int64_t now = entry();
          return now != 0 && (!paused || now != first) &&
                 Fetch(svc->port(), {"GET", "/ds/readyz", {}, ""}, 3s).status == 200;
        },
        kLease))
        << svc->Output();
    const auto again = Clock::now();
    std::this_thread::sleep_for(1s);
    const auto all = load.Stop();
    std::cout << "[ figures  ] entry back and renewed " << Secs(again - back) << " s after etcd\n";

    // Serving never depended on etcd: every request during the outage succeeded.
    const Tally t = Count(all, begin, Clock::now());
    EXPECT_EQ(t.success, t.total) << Describe(t);
    EXPECT_LT(t.slowest, Secs(kClientDeadline)) << Describe(t);
    EXPECT_GT(Count(all, down, back).success, 0);

    EXPECT_EQ(svc->Stop(), 0);
    auto left = (*client)->GetPrefix(prefix);
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty()) << "the entry is left behind:\n" << svc->Output();
  }
}

// Shutdown under load: the requests in flight when the signal comes finish with their answers, new
// connections are refused, the registry entry goes, the process exits within its bound, and every
// change answered before the exit is in the metadata database.
TEST_F(FaultsTest, ShutdownUnderLoadFinishesInFlightAndLosesNothing) {
  ds::testing::PrivatePostgres pg(root_ / "shutdown-pg");
  ASSERT_TRUE(pg.Init());
  ASSERT_TRUE(pg.Start());
  ds::testing::PrivateEtcd etcd(root_ / "shutdown-etcd");
  ASSERT_TRUE(etcd.Start());
  constexpr int kShutdownBound = 10;
  auto svc = StartService({.name = "faults-shutdown",
                           .etcd_endpoint = etcd.endpoint(),
                           .env = {"App.Server.ShutdownTimeout=" + std::to_string(kShutdownBound)}});
  ASSERT_TRUE(svc->ok());
  const json setting = {{"driverType", "Postgres"}, {"ip", "127.0.0.1"},    {"port", pg.port()},
                        {"username", "postgres"},   {"password", "unused"}, {"dbName", "postgres"}};
  const auto group =
      Fetch(svc->port(), Post(*svc, "/ds/group", {{"name", "slow"}, {"type", "db"}, {"setting", setting}}),
            kClientDeadline);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string key = "faultslow" + ds::testing::UniqueSuffix(6);
  ASSERT_EQ(
      Fetch(svc->port(),
            Post(*svc, "/ds/interface",
                 {{"name", key},
                  {"key", key},
                  {"dataGroup", {{"id", json::parse(group.body)["InsertedID"]}}},
                  {"setting",
                   {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT 7 AS n FROM pg_sleep(2)"}}}}),
            kClientDeadline)
          .status,
      200);

  // Slow invocations and a stream of changes (new groups) at the same time.
  std::atomic<int> seq{0};
  Load slow(
      svc->port(), 3, [&] { return Post(*svc, "/ds/p/" + key, json::object()); }, 20s);
  Load writes(
      svc->port(), 2,
      [&] {
        return Post(*svc, "/ds/group",
                    {{"name", "w-" + std::to_string(seq++)},
                     {"type", "http"},
                     {"setting", {{"baseUrl", "http://127.0.0.1:9"}}}});
      },
      20s);
  std::this_thread::sleep_for(3s);
  const auto signalled = Clock::now();
  svc->process().Signal(SIGTERM);
  // A new connection after the signal is refused (or, while the listener closes, answered).
  std::this_thread::sleep_for(500ms);
  const Outcome late = Fetch(svc->port(), Get(*svc, "/ds/group"), 3s);
  EXPECT_EQ(late.status, 0) << "a connection after the signal was served: " << late.body;
  const int status = svc->process().Wait(std::chrono::seconds(kShutdownBound + 5));
  const auto exited = Clock::now();
  const auto slow_all = slow.Stop();
  const auto write_all = writes.Stop();
  EXPECT_EQ(status, 0) << svc->Output();
  EXPECT_LE(Secs(exited - signalled), kShutdownBound + 2) << "exit took too long";
  std::cout << "[ figures  ] exit " << Secs(exited - signalled) << " s after the signal\n";

  // Invocations in flight at the signal finished with their answers.
  int in_flight = 0;
  for (const auto& o : slow_all) {
    if (o.start < signalled && o.end > signalled) {
      ++in_flight;
      EXPECT_EQ(o.status, 200) << o.body;
    }
  }
  EXPECT_GT(in_flight, 0);

  // Every group answered as created is in the metadata database.
  std::set<std::string> answered;
  for (const auto& o : write_all) {
    if (o.status == 200) answered.insert(json::parse(o.body)["InsertedID"].get<std::string>());
  }
  EXPECT_GT(answered.size(), 0u);
  auto meta = ds::sqldb::Open("sqlite3", svc->MetaPath());
  ASSERT_TRUE(meta.ok());
  auto rows = (*meta)->Query("SELECT id FROM data_group WHERE name LIKE 'w-%'");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::set<std::string> stored;
  for (const auto& r : rows->rows) stored.insert(std::get<std::string>(r[0]));
  for (const auto& id : answered) EXPECT_TRUE(stored.count(id)) << "answered but lost: " << id;
  (*meta)->Close();

  // The registry entry is gone.
  ds::etcd::EtcdOptions eo;
  eo.endpoints = {etcd.endpoint()};
  auto client = ds::etcd::Client::Connect(eo);
  ASSERT_TRUE(client.ok());
  auto kvs = (*client)->GetPrefix("/microservices/ds-faults-shutdown-");
  ASSERT_TRUE(kvs.ok());
  EXPECT_TRUE(kvs->empty()) << (*kvs)[0].key;
}

// A request that outlasts the shutdown's grace (a statement of a minute, no per-request deadline) does
// not hold the exit: when the grace is over it is cancelled, its caller gets a clean error answer, and
// the process ends cleanly soon after the grace.
TEST_F(FaultsTest, ShutdownCancelsARequestThatOutlastsTheGrace) {
  ds::testing::PrivatePostgres pg(root_ / "grace-pg");
  ASSERT_TRUE(pg.Init());
  ASSERT_TRUE(pg.Start());
  constexpr int kGrace = 2;
  ds::testing::ServiceProcess svc(
      {.name = "faults-grace", .env = {"App.Server.ShutdownTimeout=" + std::to_string(kGrace)}});
  ASSERT_TRUE(svc.ok()) << svc.error();
  const json setting = {{"driverType", "Postgres"}, {"ip", "127.0.0.1"},    {"port", pg.port()},
                        {"username", "postgres"},   {"password", "unused"}, {"dbName", "postgres"}};
  const auto group =
      Fetch(svc.port(), Post(svc, "/ds/group", {{"name", "long"}, {"type", "db"}, {"setting", setting}}),
            kClientDeadline);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string key = "faultlong" + ds::testing::UniqueSuffix(6);
  ASSERT_EQ(
      Fetch(svc.port(),
            Post(svc, "/ds/interface",
                 {{"name", key},
                  {"key", key},
                  {"dataGroup", {{"id", json::parse(group.body)["InsertedID"]}}},
                  {"setting",
                   {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT 1 AS n FROM pg_sleep(60)"}}}}),
            kClientDeadline)
          .status,
      200);

  Outcome long_call;
  std::thread caller([&] { long_call = Fetch(svc.port(), Post(svc, "/ds/p/" + key, json::object()), 90s); });
  std::this_thread::sleep_for(1s);  // the statement runs
  const auto signalled = Clock::now();
  svc.process().Signal(SIGTERM);
  const int status = svc.process().Wait(std::chrono::seconds(kGrace + 30));
  const auto exited = Clock::now();
  caller.join();
  std::cout << "[ figures  ] exit " << Secs(exited - signalled) << " s after the signal, grace " << kGrace
            << " s\n";
  EXPECT_EQ(status, 0) << svc.Output();
  EXPECT_LE(Secs(exited - signalled), kGrace + 4) << svc.Output();
  EXPECT_TRUE(long_call.CleanError()) << long_call.status << " " << long_call.body;
}

// The platform's services are down: changes keep being answered at once, the operation-log sends
// that cannot be delivered are dropped with one log line per interval, not one per change.
TEST_F(FaultsTest, PlatformDownDropsOperationLogsWithoutWaiting) {
  auto svc = StartService({.name = "faults-platform"});
  ASSERT_TRUE(svc->ok());
  svc->stub().Stop();
  std::atomic<int> seq{0};
  const auto begin = Clock::now();
  Load writes(
      svc->port(), 3,
      [&] {
        return Post(*svc, "/ds/group",
                    {{"name", "p-" + std::to_string(seq++)},
                     {"type", "http"},
                     {"setting", {{"baseUrl", "http://127.0.0.1:9"}}}});
      },
      kClientDeadline);
  std::this_thread::sleep_for(6s);
  const auto all = writes.Stop();
  const Tally t = Count(all, begin, Clock::now());
  EXPECT_EQ(t.success, t.total) << Describe(t);
  EXPECT_GT(t.success, 20) << Describe(t);
  // No change waits on the platform: none takes as long as a send's own deadline.
  EXPECT_LT(t.slowest, 2.0) << Describe(t);
  std::this_thread::sleep_for(1s);
  const std::string out = svc->Output();
  const int lines = Lines(out, "保存操作日志报错");
  std::cout << "[ figures  ] " << t.success << " changes, " << lines << " operation-log error lines\n";
  EXPECT_LE(lines, 3) << "one line per interval, not one per change";
}

// A Redis Cluster with a replica per master, and the master serving the project's rate counter killed:
// requests fail (cleanly) only until its replica is promoted, then all succeed without a restart of
// the service; readiness, which asks every master, reports the gap and comes back.
TEST_F(FaultsTest, RedisClusterMasterFailoverFailsOnlyUntilThePromotion) {
  constexpr int kNodeTimeoutMs = 1000;
  ds::testing::PrivateRedisCluster cluster(root_ / "cluster-failover", kNodeTimeoutMs);
  ASSERT_TRUE(cluster.Start());
  auto svc = StartService({.name = "faults-cluster",
                           .redis_addr = cluster.Addrs(", "),
                           .app = "  RateLimiter: {Enable: true, Count: 100000}\n",
                           .env = {"App.Redis.Type=cluster"}});
  ASSERT_TRUE(svc->ok());
  auto readiness = [&] { return Fetch(svc->port(), {"GET", "/ds/readyz", {}, ""}, kClientDeadline).status; };
  ASSERT_EQ(Fetch(svc->port(), Get(*svc, "/ds/group"), kClientDeadline).status, 200);
  ASSERT_EQ(readiness(), 200);
  const int slot = cluster.SlotOf("default:rate");  // the token's project is "default"
  const int victim = cluster.PortServing(slot, cluster.AnyPortBut(0));
  ASSERT_NE(victim, 0);
  const int survivor = cluster.AnyPortBut(victim);

  const auto begin = Clock::now();
  Load load(
      svc->port(), 3, [&] { return Get(*svc, "/ds/group"); }, kClientDeadline);
  std::this_thread::sleep_for(2s);
  const auto down = Clock::now();
  cluster.Kill(victim);
  bool seen_unready = false;
  ASSERT_TRUE(ds::testing::WaitFor(
      [&] {
        seen_unready = seen_unready || readiness() == 503;
        const int now = cluster.PortServing(slot, survivor);
        return now != 0 && now != victim;
      },
      30s, 50ms))
      << "no replica took over";
  const auto promoted = Clock::now();
  std::this_thread::sleep_for(kRecovery);
  const auto all = load.Stop();
  const auto end = Clock::now();

  const Tally overall = Count(all, begin, end);
  EXPECT_EQ(overall.unanswered, 0) << Describe(overall);
  EXPECT_EQ(overall.other, 0) << "failures must be clean envelopes: " << Describe(overall);
  const Tally before = Count(all, begin, down - 100ms);  // calls take a few ms: none still running
  EXPECT_GT(before.success, 0);
  EXPECT_EQ(before.success, before.total) << Describe(before);
  EXPECT_GT(Count(all, down, promoted).clean_errors, 0) << "the killed master served the rate counter";
  // A moment after the promotion the service has found the new master: the first failing call
  // reloads the slot map.
  const Tally after = Count(all, promoted + 1s, end);
  EXPECT_GT(after.total, 0);
  EXPECT_EQ(after.success, after.total) << "after the promotion: " << Describe(after);
  EXPECT_TRUE(seen_unready) << "readiness must report the master that is gone";
  EXPECT_EQ(readiness(), 200);

  Clock::time_point last_failure = down;
  for (const auto& o : all) {
    if (!o.Success()) last_failure = std::max(last_failure, o.end);
  }
  std::cout << "[ figures  ] replica promoted " << Secs(promoted - down) << " s after the kill (node timeout "
            << kNodeTimeoutMs << " ms); last failed request ended " << Secs(last_failure - down)
            << " s after the kill\n[ figures  ] gap: " << Describe(Count(all, down, promoted))
            << "\n[ figures  ] after: " << Describe(after) << "\n";
}

// Two instances over one PostgreSQL metadata database and the test's own Redis, as behind a load
// balancer: a change acknowledged by A is what B answers within a second, before, across and after a
// restart of Redis (B drops its model cache and reads through while its subscription is lost, until it
// is back), a group's database target included.
TEST_F(FaultsTest, TwoInstancesStayInStepAcrossARedisRestart) {
  ds::testing::PrivateRedis redis(root_ / "sync-redis");
  ASSERT_TRUE(redis.Start());
  const fs::path dir = root_ / "sync";
  fs::create_directories(dir / "sources");
  // Two source files: the group is pointed from the first to the second at the end.
  for (const auto& [file, a_value] : {std::pair{"s.db", 1}, std::pair{"s2.db", 2}}) {
    ds::sqldb::Options made_here;
    made_here.sqlite_create = true;
    auto source = ds::sqldb::Open("sqlite3", (dir / "sources" / file).string(), made_here);
    ASSERT_TRUE(source.ok());
    auto made = (*source)->Exec("CREATE TABLE t (a INTEGER)");
    ASSERT_TRUE(made.ok()) << made.error().Text();
    ASSERT_TRUE((*source)->Exec("INSERT INTO t VALUES (" + std::to_string(a_value) + ")").ok());
    (*source)->Close();
  }
  // The metadata of both instances in one PostgreSQL database of this run.
  const std::string meta_db = "ds_faults_sync_" + ds::testing::UniqueSuffix(8);
  {
    auto admin = ds::sqldb::Open("postgres", ds::testing::PgDsn("postgres"));
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + meta_db).ok());
    (*admin)->Close();
  }
  struct DropDatabase {
    std::string name;
    ~DropDatabase() {
      if (auto admin = ds::sqldb::Open("postgres", ds::testing::PgDsn("postgres")); admin.ok()) {
        (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        (*admin)->Close();
      }
    }
  } drop_meta{meta_db};
  const std::string database =
      "{DBType: postgres, Postgres: {Host: " + ds::testing::PgHost() +
      ", Port: " + std::to_string(ds::testing::PgPort()) + ", User: " + ds::testing::PgUser() +
      ", Password: " + ds::testing::PgPassword() + ", DBName: " + meta_db + ", SSLMode: disable}}";
  const std::string server = "faults-sync-" + ds::testing::UniqueSuffix(8);
  std::vector<std::unique_ptr<ds::testing::ServiceProcess>> svcs;
  for (const char* name : {"faults-sync-a", "faults-sync-b"}) {
    svcs.push_back(StartService({.name = name,
                                 .redis_addr = redis.addr(),
                                 .database = database,
                                 .app = "  Sources: {SqliteFolder: " + (dir / "sources").string() + "}\n",
                                 .env = {"App.ServerName=" + server}}));
    ASSERT_TRUE(svcs.back()->ok());
  }
  ds::testing::ServiceProcess& a = *svcs[0];
  ds::testing::ServiceProcess& b = *svcs[1];
  auto query = [](int n) {
    return json{
        {"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT " + std::to_string(n) + " AS v FROM t"}};
  };
  auto group = Fetch(
      a.port(),
      Post(a, "/ds/group",
           {{"name", "sync"},
            {"type", "db"},
            {"setting", {{"driverType", "SQLite3"}, {"filePath", (dir / "sources" / "s.db").string()}}}}),
      kClientDeadline);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string group_path = "/ds/group/" + json::parse(group.body)["InsertedID"].get<std::string>();
  auto iface = Fetch(a.port(),
                     Post(a, "/ds/interface",
                          {{"name", "v"},
                           {"key", "v"},
                           {"dataGroup", {{"id", json::parse(group.body)["InsertedID"]}}},
                           {"setting", query(0)}}),
                     kClientDeadline);
  ASSERT_EQ(iface.status, 200) << iface.body;
  const std::string path = "/ds/interface/" + json::parse(iface.body)["InsertedID"].get<std::string>();

  // B's answer as text (SQLite hands an untyped literal back as text); empty when it did not answer.
  auto value_on_b = [&] {
    const Outcome o = Fetch(b.port(), Post(b, "/ds/p/v", json::object()), kClientDeadline);
    if (o.status != 200) return std::string();
    const json data = json::parse(o.body, nullptr, false).value("data", json());
    if (!data.is_array() || data.empty() || !data[0].is_array() || data[0].empty()) return std::string();
    return data[0][0].is_string() ? data[0][0].get<std::string>() : data[0][0].dump();
  };
  // A change through A, repeated until A acknowledges it (Redis may still be coming back); then the
  // time until B answers `expected`.
  auto change = [&](const std::string& target, const json& body, const std::string& expected) {
    Request patch = Post(a, target, body);
    patch.method = "PATCH";
    EXPECT_TRUE(ds::testing::WaitFor([&] { return Fetch(a.port(), patch, kClientDeadline).status == 200; },
                                     20s, 20ms))
        << "A did not take the change to " << expected;
    const auto acknowledged = Clock::now();
    EXPECT_TRUE(ds::testing::WaitFor([&] { return value_on_b() == expected; }, 10s, 5ms))
        << "B does not answer " << expected;
    return Secs(Clock::now() - acknowledged);
  };
  auto staleness = [&](int n) { return change(path, {{"setting", query(n)}}, std::to_string(n)); };
  ASSERT_TRUE(ds::testing::WaitFor([&] { return value_on_b() == "0"; }, 5s));

  std::vector<double> times;
  for (int n = 1; n <= 20; ++n) times.push_back(staleness(n));
  redis.Stop();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(redis.Start());
  for (int n = 21; n <= 40; ++n) times.push_back(staleness(n));
  // The statement reads the table, then the group moves to the other file: B's pooled connection
  // follows.
  json reads = query(0);
  reads["sql"] = "SELECT a AS v FROM t";
  times.push_back(change(path, {{"setting", reads}}, "1"));
  times.push_back(change(
      group_path,
      {{"setting", {{"driverType", "SQLite3"}, {"filePath", (dir / "sources" / "s2.db").string()}}}}, "2"));

  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double p50 = sorted[sorted.size() / 2], p99 = sorted[sorted.size() * 99 / 100], worst = sorted.back();
  EXPECT_LT(worst, 1.0) << "p50 " << p50 << " s, p99 " << p99 << " s";
  std::cout << "[ figures  ] staleness over " << times.size()
            << " changes (the last a group's target), a Redis restart after the 20th: p50 " << p50 * 1000
            << " ms, p99 " << p99 * 1000 << " ms, largest " << worst * 1000 << " ms (first after the restart "
            << times[20] * 1000 << " ms)\n";
}

}  // namespace
