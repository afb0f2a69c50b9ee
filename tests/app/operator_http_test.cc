// The operators' endpoints of the real data-service: liveness, readiness that follows a Redis outage
// (a private redis-server this test stops and starts again), and the metrics moving with real
// requests.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "auth/token_service.h"
#include "http/test_client.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using ds::testing::FreePort;

// A redis-server of this test's own, so stopping it disturbs no other test.
class PrivateRedis {
 public:
  // Construction just records where the server will run; no process exists until Start(). The
  // directory has to exist by then, as redis-server changes into it when it starts.
  PrivateRedis(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {}
  ~PrivateRedis() { Stop(); }
  // Forks a redis-server and polls its port up to 100 times, 50 ms apart, so about 5 s before
  // giving up with false. On failure pid_ stays set, so Stop() still ends and reaps the child.
  // After a Stop() it can be called again and uses the same port, which lets a client reconnect to
  // an unchanged address.
  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      // The first name is looked up in PATH, the second becomes argv[0]. An empty --save and
      // --appendonly no switch persistence off, so a restarted server comes up empty. The argument
      // list is variadic and has to end in a null char pointer.
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", dir_.c_str(), static_cast<char*>(nullptr));
      // Reached when exec failed. Without it the child would carry on as a second copy of the test
      // program; _exit also skips the exit handlers and stdio buffers inherited from the parent.
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (Accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Opens a new TCP connection for each probe and sends no command: true means something listens
  // on the port, not that Redis has answered.
  bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  // Returns after the child is reaped, so its listening socket is gone and Start() may bind the
  // port again. Repeated calls do nothing, because pid_ goes back to 0. The guard matters: kill()
  // with 0 or -1 would signal a whole group of processes instead of one child.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = 0;
};

// The tests share one service and one Redis, so counters carry over from test to test: check them
// against an earlier reading or as a lower bound. A test that stops Redis has to start it again
// before it ends.
class OperatorHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_dir_ = fs::temp_directory_path() / ("ds-operator-redis-" + ds::testing::UniqueSuffix());
    fs::create_directories(redis_dir_);
    redis_port_ = FreePort();
    redis_ = new PrivateRedis(redis_dir_, redis_port_);
    // Redis comes first because the service is given its address at launch. A failed assertion
    // here leaves svc_ null, which the teardown allows for.
    ASSERT_TRUE(redis_->Start());
    svc_ = new ds::testing::ServiceProcess(
        {.name = "operator", .redis_addr = "127.0.0.1:" + std::to_string(redis_port_)});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    port_ = svc_->port();
  }
  static void TearDownTestSuite() {
    // The service stops while Redis is still up, so its exit status reflects an ordinary shutdown.
    // The directory goes last, once the redis-server using it has ended.
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    delete svc_;
    svc_ = nullptr;
    delete redis_;
    redis_ = nullptr;
    fs::remove_all(redis_dir_);
  }
  static std::string Token() { return svc_->Token("default", "u-operator"); }
  // The value of one series of the exposition; -1 when absent.
  static double Series(const std::string& text, const std::string& series) {
    // The leading newline and trailing space make the whole series match, so a longer name or a
    // HELP line does not. Labels must be spelled in the order the exposition prints them. The 2
    // added below skips those two characters: a 10-character series found at 50 has its value at
    // 62.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }
  // Polls readiness until it answers `status` (the checks follow the outside world, not a timer).
  static Reply AwaitReadiness(int status) {
    // Waits up to 100 rounds of 100 ms plus request time. The last reply is returned even if the
    // status never came, so callers still have to check it.
    Reply r;
    for (int i = 0; i < 100; ++i) {
      r = Send(port_, "GET", "/ds/readyz");
      if (r.status == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  }

  static inline fs::path redis_dir_;
  static inline int port_ = 0;
  static inline int redis_port_ = 0;
  static inline PrivateRedis* redis_ = nullptr;
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
};

TEST_F(OperatorHttpTest, MetricsCountRealRequestsPerRoutePatternAndStatusClass) {
  const ds::http::testing::HeaderList auth = {{"Authorization", "Bearer " + Token()},
                                              {"x-request-project", "default"}};
  const std::string before = Send(port_, "GET", "/metrics").body;
  // Statements of the metadata database, whatever their result (a fresh project has no tables yet).
  auto statements = [](const std::string& text) {
    // Absent series read as -1 and are clamped to 0: with no "ok" series and 4 errors the sum is
    // 4, not 3.
    double n = 0;
    for (const char* result : {"ok", "error"}) {
      n += std::max(
          0.0,
          Series(text, std::string("ds_metadb_statement_duration_seconds_count{kind=\"query\",result=\"") +
                           result + "\"}"));
    }
    return n;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(port_, "GET", "/ds/group", auth).status, 200);
  ASSERT_EQ(Send(port_, "GET", "/ds/group/no-such-id", auth).status, 400);
  ASSERT_EQ(Send(port_, "GET", "/ds/made-up/path/abc").status, 404);
  // The DELETE and BREW statuses are not fixed here; the class expected below is derived from
  // them, for instance 404 / 100 gives "4xx".
  const int deleted = Send(port_, "DELETE", "/ds/group/no-such-id", auth).status;
  const int brewed = Send(port_, "BREW", "/ds/made-up").status;

  Reply m = Send(port_, "GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.Header("content-type").find("text/plain; version=0.0.4"), std::string::npos);
  const std::string ok = "ds_http_requests_total{route=\"/ds/group\",method=\"GET\",code=\"2xx\"}";
  // Clamping the baseline keeps the difference exact: if the series was absent before, 3 - (-1)
  // would give 4.
  EXPECT_EQ(Series(m.body, ok) - std::max(0.0, Series(before, ok)), 3) << m.body;
  // One route pattern, told apart by the method.
  EXPECT_GE(Series(m.body, "ds_http_requests_total{route=\"/ds/group/:id\",method=\"GET\",code=\"4xx\"}"), 1)
      << m.body;
  EXPECT_GE(Series(m.body, "ds_http_requests_total{route=\"/ds/group/:id\",method=\"DELETE\",code=\"" +
                               std::to_string(deleted / 100) + "xx\"}"),
            1)
      << m.body;
  EXPECT_GE(Series(m.body,
                   "ds_http_request_duration_seconds_count{route=\"/ds/group\",method=\"GET\",code=\"2xx\"}"),
            3);
  // Histogram buckets are cumulative, so the +Inf bucket holds as many observations as the count
  // above.
  EXPECT_GE(Series(m.body,
                   "ds_http_request_duration_seconds_bucket{route=\"/ds/"
                   "group\",method=\"GET\",code=\"2xx\",le=\"+Inf\"}"),
            3);
  // Paths a caller makes up are folded into one series, never one per path.
  EXPECT_EQ(m.body.find("made-up"), std::string::npos);
  EXPECT_GE(Series(m.body, "ds_http_requests_total{route=\"unmatched\",method=\"GET\",code=\"4xx\"}"), 1);
  // So are methods: an unusual one is counted as "OTHER", not under its own name.
  EXPECT_EQ(m.body.find("BREW"), std::string::npos);
  EXPECT_GE(Series(m.body, "ds_http_requests_total{route=\"unmatched\",method=\"OTHER\",code=\"" +
                               std::to_string(brewed / 100) + "xx\"}"),
            1);
  // The etcd error counters are there before any error, one per operation.
  EXPECT_GE(Series(m.body, "ds_etcd_errors_total{op=\"lease keep-alive\"}"), 0) << m.body;
  // At least 0 means the series is present, since Series() answers -1 for a missing one.
  EXPECT_GE(Series(m.body, "ds_etcd_errors_total{op=\"put\"}"), 0);
  EXPECT_GT(Series(m.body, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Series(m.body, "process_open_fds"), 0);
  EXPECT_GT(Series(m.body, "process_cpu_seconds_total"), 0);
  EXPECT_NE(m.body.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
  // Started before this test asked, and not long before.
  const double started = Series(m.body, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of a second, so a start at 100.9 may be compared with a now of
  // 100; the extra second absorbs that.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);
  EXPECT_NE(m.body.find("ds_build_info{version=\"v4.6.1\",commit=\""), std::string::npos) << m.body;
  EXPECT_GE(Series(m.body, "ds_http_requests_in_flight"), 0);
  // The lists read the metadata database: its statements are timed.
  EXPECT_GE(statements(m.body), statements(before) + 3) << m.body;
  EXPECT_GE(Series(m.body, "ds_script_engines"), 0) << m.body;
  // These families are looked up by their TYPE line, which needs no knowledge of their labels or
  // values.
  for (const char* family :
       {"ds_pool_sources", "ds_pool_client_connections", "ds_script_engines_prepared_total",
        "ds_redis_errors_total", "ds_script_run_duration_seconds"}) {
    EXPECT_NE(m.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
}

// One access line per answered request, with the route's pattern, never the token or the path's values.
TEST_F(OperatorHttpTest, AccessLinesNameTheRouteNotWhatTheCallerSent) {
  const std::string token = svc_->Token("default", "u-operator");
  // No x-request-project header is sent, yet the access line must name "default", the project the
  // token was made for.
  ASSERT_EQ(Send(port_, "GET", "/ds/group/id-access-probe", {{"Authorization", "Bearer " + token}}).status,
            400);
  std::string line;
  // The line may reach the captured output after the reply reaches the client, so it is polled for
  // up to about 2 s.
  for (int i = 0; i < 100 && line.empty(); ++i) {
    const std::string out = svc_->Output();
    const auto at = out.find("access method=GET route=/ds/group/:id status=400");
    if (at != std::string::npos) line = out.substr(at, out.find('\n', at) - at);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(line.empty()) << svc_->Output().substr(0, 4000);
  EXPECT_NE(line.find("project=default"), std::string::npos) << line;
  EXPECT_NE(line.find("duration_ms="), std::string::npos) << line;
  EXPECT_NE(line.find("bytes="), std::string::npos) << line;
  // The token is searched for in the whole output, not just in the access line.
  EXPECT_EQ(svc_->Output().find(token), std::string::npos);
  EXPECT_EQ(line.find("access-probe"), std::string::npos) << line;
}

// Plants "label-probe" in the project, a path id, an interface key, a body and a query filter, so
// one search of the metrics covers them all. The replies are not checked, as their outcome does
// not matter here.
TEST_F(OperatorHttpTest, LabelsNeverCarryWhatACallerSent) {
  const std::string project = "project-label-probe";
  ds::http::testing::HeaderList h = {{"Authorization", "Bearer " + svc_->Token(project, "u-operator")},
                                     {"x-request-project", project}};
  Send(port_, "GET", "/ds/group/id-label-probe", h);
  Send(port_, "POST", "/ds/p/key-label-probe", h, "{\"value-label-probe\": 1}");
  // The encoded query reads {"filter":{"name":"q-label-probe"}}.
  Send(port_, "GET", "/ds/interface?query=%7B%22filter%22%3A%7B%22name%22%3A%22q-label-probe%22%7D%7D", h);
  const std::string m = Send(port_, "GET", "/metrics").body;
  EXPECT_EQ(m.find("label-probe"), std::string::npos) << m;
}

TEST_F(OperatorHttpTest, ReadinessFollowsARedisOutageWhileLivenessStays) {
  EXPECT_EQ(Send(port_, "GET", "/ds/healthz").status, 200);
  Reply ready = AwaitReadiness(200);
  ASSERT_EQ(ready.status, 200) << ready.body;

  const std::string errors = "ds_redis_errors_total{kind=\"transport\"}";
  const double errors_before = Series(Send(port_, "GET", "/metrics").body, errors);
  redis_->Stop();
  Reply down = AwaitReadiness(503);
  ASSERT_EQ(down.status, 503) << down.body;
  const auto j = nlohmann::json::parse(down.body);
  EXPECT_EQ(j["status"], "unavailable");
  // Comparing the whole array also shows that no other readiness check fails during the outage.
  EXPECT_EQ(j["failing"], nlohmann::json::array({"redis"})) << down.body;
  EXPECT_EQ(Send(port_, "GET", "/ds/healthz").status, 200) << "the process itself still serves";
  EXPECT_GT(Series(Send(port_, "GET", "/metrics").body, errors), errors_before)
      << "failed commands are counted";

  // Same port as before, so the running service can find Redis again at the address it was
  // launched with.
  ASSERT_TRUE(redis_->Start());
  Reply back = AwaitReadiness(200);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Send(port_, "GET", "/ds/group", {{"Authorization", "Bearer " + Token()}}).status, 200)
      << "requests succeed again without a restart";
}

// App.Metrics off: no /metrics (the registry is not even made, so nothing is counted).
TEST(OperatorSettingsTest, MetricsCanBeTurnedOff) {
  // Metrics are switched by a launch setting, so this test runs a service of its own instead of
  // the shared one.
  ds::testing::ServiceProcess svc({.name = "operator-nometrics", .app = "  Metrics: false\n"});
  ASSERT_TRUE(svc.ok()) << svc.error();
  EXPECT_EQ(Send(svc.port(), "GET", "/metrics").status, 404);
  // A healthy answer shows that the 404 above comes from a serving process that lacks the route.
  EXPECT_EQ(Send(svc.port(), "GET", "/ds/healthz").status, 200);
}

}  // namespace
