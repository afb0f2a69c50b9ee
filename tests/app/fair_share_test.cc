// One project must not exhaust the service for the others, through the real data-service: a project
// past its share of invocations waits in its queue or is answered 429 (code 160030080) while another
// project is served at once, over HTTP and gRPC; gRPC calls run on a bounded pool (slow calls do not
// grow the process by a thread each) and messages past the default limit of 4 MiB are refused.
// The slow calls are "http" interfaces whose loopback upstream holds its answers until the test
// opens a gate, so nothing here depends on how long anything takes.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "dataService/ds.grpc.pb.h"
#include "http/test_client.h"
#include "support/http_upstream.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

using ds::http::testing::Reply;
using ds::http::testing::Send;
using ds::testing::HttpUpstream;
using ds::testing::UpstreamAnswer;
using ds::testing::UpstreamRequest;
using json = nlohmann::json;

constexpr int kBusyCode = 160030080;

template <typename Cond>
bool Eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Holds every request to "/slow" until opened; counts the held ones and the most held at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  int most = 0;

  UpstreamAnswer Pass(const UpstreamRequest& r) {
    if (r.Path() == "/slow") {
      std::unique_lock l(mu);
      most = std::max(most, ++held);
      cv.wait(l, [&] { return open; });
      --held;
    }
    return {200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  int Held() {
    std::lock_guard l(mu);
    return held;
  }
  int Most() {
    std::lock_guard l(mu);
    return most;
  }
};

// "Threads:" of /proc/<pid>/status.
int ThreadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// "VmHWM:" (peak resident memory, KiB) of /proc/<pid>/status.
long PeakResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A service with an "http" group over the gate's upstream and the interfaces "slow" and "fast" in
// the projects "default" and "demo" (keys suffixed by the project).
class Service {
 public:
  Service(const std::string& name, const std::string& app, std::vector<std::string> env)
      : upstream_([this](const UpstreamRequest& r) { return gate.Pass(r); }) {
    grpc_port_ = ds::testing::FreePort();
    env.push_back("App.Invoke.Egress.Allow=127.0.0.0/8");
    env.push_back("App.Server.GRPC.Host=127.0.0.1");
    env.push_back("App.Server.GRPC.Port=" + std::to_string(grpc_port_));
    ds::testing::ServiceOptions o;
    o.name = name;
    o.app = app;
    o.env = std::move(env);
    svc_ = std::make_unique<ds::testing::ServiceProcess>(std::move(o));
    if (!svc_->ok()) return;
    channel_ =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials());
    for (const std::string project : {"default", "demo"}) {
      Reply g =
          Call(project, "POST", "/ds/group",
               {{"name", "gate-" + project}, {"type", "http"}, {"setting", {{"baseUrl", upstream_.Base()}}}});
      if (g.status != 200) {
        error_ = "group: " + g.body;
        return;
      }
      const std::string group = g.Json()["InsertedID"];
      for (const std::string path : {"slow", "fast"}) {
        Reply i = Call(project, "POST", "/ds/interface",
                       {{"name", path + "-" + project},
                        {"key", path + "-" + project},
                        {"dataGroup", {{"id", group}}},
                        {"setting", {{"method", "GET"}, {"url", "/" + path}}}});
        if (i.status != 200) {
          error_ = "interface: " + i.body;
          return;
        }
      }
    }
  }
  ~Service() {
    gate.Open();  // nothing stays held when the service stops
  }

  std::string Error() const { return svc_->ok() ? error_ : svc_->error(); }
  ds::testing::ServiceProcess& process() { return *svc_; }

  Reply Call(const std::string& project, const std::string& method, const std::string& target,
             const json& body = nullptr) {
    return Send(svc_->port(), method, target,
                {{"Authorization", "Bearer " + svc_->Token(project)},
                 {"x-request-project", project},
                 {"Content-Type", "application/json"}},
                body.is_null() ? "" : body.dump());
  }
  Reply Invoke(const std::string& project, const std::string& key) {
    return Call(project, "POST", "/ds/p/" + key, json::object());
  }

  // Proxy over gRPC; `status` gets the gRPC status.
  dataService::ProxyResponse Proxy(const std::string& project, const std::string& key, grpc::Status* status,
                                   const std::string& data = "{}") {
    grpc::ClientContext c;
    c.AddMetadata("authorization", svc_->Token(project));
    c.AddMetadata("x-request-project", project);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    dataService::Request req;
    req.set_key(key);
    req.set_data(data);
    dataService::ProxyResponse out;
    *status = dataService::DataService::NewStub(channel_)->Proxy(&c, req, &out);
    return out;
  }

  // The value of one metric series in the exposition ("name" or "name{labels}"); -1 when absent.
  double Metric(const std::string& series) {
    Reply r = Send(svc_->port(), "GET", "/metrics");
    std::istringstream in(r.body);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return -1;
  }

  Gate gate;

 private:
  HttpUpstream upstream_;
  int grpc_port_ = 0;
  std::unique_ptr<ds::testing::ServiceProcess> svc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string error_;
};

// One slot and one waiter per project.
TEST(FairShareTest, ABusyProjectWaitsOrIsRefusedWhileAnotherIsServedAtOnce) {
  Service s("fair", "  Invoke: {MaxConcurrentPerProject: 1, MaxQueuedPerProject: 1}\n", {});
  ASSERT_EQ(s.Error(), "");

  // The slot of "default": an invocation held by the upstream.
  std::atomic<int> held_status{0};
  std::thread held([&] { held_status = s.Invoke("default", "slow-default").status; });
  ASSERT_TRUE(Eventually([&] { return s.gate.Held() == 1; }));
  // Its one waiter: answered once the slot is handed on.
  std::atomic<int> waiter_status{0};
  std::thread waiter([&] { waiter_status = s.Invoke("default", "fast-default").status; });
  ASSERT_TRUE(Eventually([&] { return s.Metric("ds_project_slots_waiting") == 1; }));

  // Every kind of work of "default" is refused now, before its request is even looked at.
  const struct {
    const char* method;
    const char* target;
    json body;
  } busy[] = {
      {"POST", "/ds/p/fast-default", json::object()},
      {"POST", "/ds/dataset/table/preview?mode=live", json::object()},
      {"GET", "/ds/dataset/jst/data/no-such-table", nullptr},
      {"POST", "/ds/view/preview", json::object()},
  };
  for (const auto& c : busy) {
    Reply r = s.Call("default", c.method, c.target, c.body);
    EXPECT_EQ(r.status, 429) << c.target << " " << r.body;
    EXPECT_EQ(r.Json().value("code", 0), kBusyCode) << c.target << " " << r.body;
    EXPECT_NE(r.body.find("App.Invoke.MaxConcurrentPerProject"), std::string::npos) << r.body;
  }
  grpc::Status st;
  auto refused = s.Proxy("default", "fast-default", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(refused.status());
  EXPECT_EQ(refused.code(), kBusyCode);

  // "demo" is served at once, over both front ends, while the slow call of "default" is still held.
  Reply other = s.Invoke("demo", "fast-demo");
  EXPECT_EQ(other.status, 200) << other.body;
  auto served = s.Proxy("demo", "fast-demo", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(served.status()) << served.info();
  EXPECT_EQ(s.gate.Held(), 1);
  EXPECT_EQ(held_status, 0);

  s.gate.Open();
  held.join();
  waiter.join();
  EXPECT_EQ(held_status, 200);
  EXPECT_EQ(waiter_status, 200);
  // Counted by kind and result, no project named.
  EXPECT_EQ(s.Metric(R"(ds_project_slot_requests_total{kind="invoke",result="waited"})"), 1);
  EXPECT_EQ(s.Metric(R"(ds_project_slot_requests_total{kind="invoke",result="queue_full"})"), 2);
  EXPECT_EQ(s.Metric(R"(ds_project_slot_requests_total{kind="view_preview",result="queue_full"})"), 1);
  EXPECT_EQ(s.Metric("ds_project_slots_running"), 0);
}

// A request deadline bounds the wait in the queue.
TEST(FairShareTest, AWaiterIsRefusedWhenItsDeadlinePasses) {
  // HTTP requests get a deadline of 1 s; the held call comes over gRPC, which has none.
  Service s("fair-deadline", "", {"App.Invoke.MaxConcurrentPerProject=1", "App.Server.HTTP.Timeout=1"});
  ASSERT_EQ(s.Error(), "");
  std::thread held([&] {
    grpc::Status st;
    s.Proxy("default", "slow-default", &st);
  });
  ASSERT_TRUE(Eventually([&] { return s.gate.Held() == 1; }));
  Reply r = s.Invoke("default", "fast-default");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.Json().value("code", 0), kBusyCode) << r.body;
  EXPECT_EQ(s.Metric(R"(ds_project_slot_requests_total{kind="invoke",result="deadline"})"), 1);
  EXPECT_EQ(s.gate.Held(), 1);
  s.gate.Open();
  held.join();
}

// gRPC: slow calls take the pool's workers, not a thread each, and one project's calls hold at most
// its share of them (a quarter), so another project's call is served at once.
TEST(FairShareTest, GrpcCallsRunOnABoundedPoolInTheirProjectsShare) {
  constexpr int kWorkers = 8;
  constexpr int kShare = kWorkers / 4;
  constexpr int kCalls = 150;
  Service s("fair-grpc", "  Invoke: {MaxConcurrentPerProject: 1000, MaxQueuedPerProject: 1000}\n",
            {"App.Server.GRPC.Workers=" + std::to_string(kWorkers)});
  ASSERT_EQ(s.Error(), "");
  const int pid = s.process().process().pid();
  grpc::Status st;
  ASSERT_TRUE(s.Proxy("default", "fast-default", &st).status()) << st.error_message();
  const int before = ThreadsOf(pid);

  std::atomic<int> ok{0}, busy{0}, exhausted{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      grpc::Status cs;
      auto r = s.Proxy("default", "slow-default", &cs);
      if (cs.ok() && r.status()) {
        ++ok;
      } else if (cs.ok() && r.code() == kBusyCode) {
        ++busy;
      } else if (cs.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        ++exhausted;
      } else {
        ++other;
      }
    });
  }
  // The project's share of the workers is held by the upstream; its calls past the share are answered
  // busy at once.
  ASSERT_TRUE(Eventually([&] { return s.gate.Held() == kShare && busy > 0; }));
  const int during = ThreadsOf(pid);
  EXPECT_LT(during - before, 40) << "threads before " << before << ", with " << kCalls << " calls " << during;
  auto served = s.Proxy("demo", "fast-demo", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(served.status()) << served.info();
  s.gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok + busy + exhausted, kCalls) << "other failures: " << other;
  EXPECT_GE(ok, kShare);
  EXPECT_EQ(s.gate.Most(), kShare);
  // Every answer counted by method, code and reply: the calls served (two besides the burst), the error
  // replies of the busy ones and the refusals of a full backlog.
  const std::string proxy = R"(ds_grpc_requests_total{method="/dataService.DataService/Proxy",)";
  EXPECT_EQ(s.Metric(proxy + R"(code="OK",reply="ok"})"), ok.load() + 2);
  EXPECT_EQ(std::max(0.0, s.Metric(proxy + R"(code="OK",reply="error"})")), busy.load());
  EXPECT_EQ(std::max(0.0, s.Metric(proxy + R"(code="RESOURCE_EXHAUSTED",reply="none"})")), exhausted.load());
  EXPECT_GE(s.Metric(R"(ds_grpc_request_duration_seconds_count{method="/dataService.DataService/Proxy",)"
                     R"(code="OK",reply="ok"})"),
            ok.load() + 2);

  // Within the default limit of 4 MiB: served.
  auto fits = s.Proxy("default", "fast-default", &st, "{\"x\":\"" + std::string(3 << 20, 'a') + "\"}");
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(fits.status()) << fits.info();
}

// Messages past the default limit of 4 MiB are refused by gRPC before the call runs: neither parsed
// nor decoded, so a 90 MiB message costs the process about its own size (gRPC 1.51 receives a message
// whole before it compares its size), where parsing and decoding it cost eight times that.
TEST(FairShareTest, GrpcMessagesPastTheDefaultLimitAreRefusedEarly) {
  Service s("fair-limit", "", {});
  ASSERT_EQ(s.Error(), "");
  const int pid = s.process().process().pid();
  for (size_t mib : {5, 90}) {
    const long before = PeakResidentKiB(pid);
    grpc::Status st;
    s.Proxy("default", "fast-default", &st, "{\"x\":\"" + std::string(mib << 20, 'a') + "\"}");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << mib << " MiB: " << st.error_message();
    const long grown = PeakResidentKiB(pid) - before;
    EXPECT_LT(grown, long(mib << 10) * 2)
        << mib << " MiB message: peak resident memory grew by " << grown << " KiB";
  }
  grpc::Status st;
  EXPECT_TRUE(s.Proxy("default", "fast-default", &st).status()) << st.error_message();
}

}  // namespace
