// Scripts through the real data-service: output and signature scripts of "http" interfaces against a
// loopback upstream. A script's memory, an endless loop or a crashed runner fails only its call, and
// templated scripts do not pile up engines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
using nlohmann::json;

// Passed to the service as its engine limit and compared with its metrics in the last test, so
// both sides always use the same number.
constexpr int kMaxEngines = 4;

// Reads one numeric field of /proc/<pid>/status; the memory fields are in kB. The colon in the
// prefix keeps a name from matching a longer one, and stol skips the blanks before the number and
// stops at the unit. The result is -1 if the process is gone or has no such field, as with a
// zombie's memory fields.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// The service's runner processes: its children.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  // Linux lists children under the thread that created them, so every thread of the process has to
  // be read to find all the runners.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/children");
    for (pid_t child; f >> child;) out.push_back(child);
  }
  closedir(d);
  return out;
}

// Until `pid` has ended (a zombie waiting to be collected, or gone).
void WaitEnded(pid_t pid) {
  // Gives up silently after 500 waits of 10 ms, about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return;
    // The process name stands in parentheses and may itself contain spaces or ")", so the search
    // runs from the end. In "12 (a b) Z 1" the state letter is two characters after the last ")".
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() &&
        (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One upstream and one service process serve the whole suite, while each test gets a fresh token.
// Interface() stores a script in a new interface under a random key, creating the shared group on
// first use, and Invoke() calls it by that key. Tests leave their interfaces and requests behind
// for the later ones.
class ScriptServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new HttpUpstream([](const UpstreamRequest&) {
      return UpstreamAnswer{200, {}, R"({"v":1})"};
    });
    // The egress setting names the loopback range, where the upstream listens. The 3 second script
    // limit has to stay above the 1500 ms that the slow script in the crash test sleeps.
    svc_ = new ds::testing::ServiceProcess(
        {.name = "scripts",
         .env = {"App.Invoke.Egress.Allow=127.0.0.0/8", "App.Script.TimeoutSec=3",
                 "App.Script.MaxEngines=" + std::to_string(kMaxEngines)}});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
  }
  static void TearDownTestSuite() {
    // The exit status is itself a check: after crashed runners and stopped scripts the service
    // must still end with 0.
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    delete svc_;
    svc_ = nullptr;
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override {
    // A failed assertion in SetUpTestSuite does not keep the tests from running, so each one
    // checks the service again before using it.
    ASSERT_TRUE(svc_ != nullptr && svc_->ok());
    auth_ = {{"Authorization", "Bearer " + svc_->Token("default", "u-scripts")},
             {"Content-Type", "application/json"}};
  }

  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return Send(svc_->port(), method, target, auth_, body.is_null() ? "" : body.dump());
  }
  std::string Group() {
    Reply r = Call("POST", "/ds/group",
                   {{"name", "scr-" + ds::testing::UniqueSuffix(10)},
                    {"type", "http"},
                    {"setting", {{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream_->port())}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("InsertedID", "");
  }
  std::string Interface(const json& setting) {
    if (group_.empty()) group_ = Group();
    const std::string key = "s" + ds::testing::UniqueSuffix(10);
    Reply r = Call("POST", "/ds/interface",
                   {{"name", key}, {"key", key}, {"dataGroup", {{"id", group_}}}, {"setting", setting}});
    EXPECT_EQ(r.status, 200) << r.body;
    return key;
  }
  std::string OutputScript(const std::string& script) {
    return Interface({{"url", "/x"}, {"method", "GET"}, {"outputScript", script}});
  }
  Reply Invoke(const std::string& key, const json& data = json::object()) {
    return Call("POST", "/ds/p/" + key, data);
  }
  // The service still answers, and scripts still run.
  void ExpectServing() {
    // The interface is created once and reused, so later checks call the very script that worked
    // before the failure.
    if (healthy_.empty()) healthy_ = OutputScript("function handler(b) { return {ok: 1} }");
    Reply r = Invoke(healthy_);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"ok\":1"), std::string::npos) << r.body;
  }

  // GoogleTest builds a new fixture object for each test, so whatever has to outlive one test is
  // static.
  static inline HttpUpstream* upstream_ = nullptr;
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
  static inline std::string group_, healthy_;
  ds::http::testing::HeaderList auth_;
};

TEST_F(ScriptServiceTest, ArrayBuffersBeyondTheMemoryLimitFailTheCall) {
  ExpectServing();  // the runners have their engines up
  const pid_t pid = svc_->process().pid();
  // Measured after a script has run, so that the memory of a started engine belongs to the
  // baseline and is not counted as growth.
  const long service_idle = StatusField(pid, "VmRSS");
  std::vector<std::pair<pid_t, long>> runners;
  for (pid_t r : Children(pid)) runners.emplace_back(r, StatusField(r, "VmRSS"));
  ASSERT_FALSE(runners.empty());

  // Asks for 8 times 256 MiB, 2 GiB in all. Filling each buffer makes its pages resident, and kept
  // holds on to them so that none can be collected.
  const std::string key = OutputScript(
      "function handler(b) { var kept = []; for (var i = 0; i < 8; i++) {"
      " kept.push(new ArrayBuffer(256 * 1024 * 1024)); new Uint8Array(kept[i]).fill(7); } return kept.length "
      "}");
  Reply r = Invoke(key);
  EXPECT_NE(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("out of memory"), std::string::npos) << r.body;

  // VmHWM is the peak resident size in kB, so 256 << 10 allows 256 MiB of growth, about what a
  // single filled buffer takes. The peak is used because memory may have been given back by now.
  EXPECT_LT(StatusField(pid, "VmHWM"), service_idle + (256 << 10));
  for (const auto& [runner, idle] : runners) {
    const long hwm = StatusField(runner, "VmHWM");
    // A runner that has ended since the baseline was taken has no peak to read and is passed over.
    if (hwm > 0) EXPECT_LT(hwm, idle + (256 << 10)) << "runner " << runner;
  }
  ExpectServing();
}

TEST_F(ScriptServiceTest, EndlessAndCrashedScriptsFailOnlyTheirCall) {
  Reply endless = Invoke(OutputScript("function handler(b) { while (true) {} }"));
  EXPECT_NE(endless.status, 200) << endless.body;
  EXPECT_NE(endless.body.find("script timed out"), std::string::npos) << endless.body;
  ExpectServing();

  // A runner that dies under a script (here killed as a crash would) fails that call alone.
  const std::string slow = OutputScript("function handler(b) { apilib.SleepMill(1500); return 1 }");
  const pid_t pid = svc_->process().pid();
  std::vector<pid_t> killed;
  std::thread crash([&] {
    // 700 ms falls inside the script's 1500 ms sleep, so the runner is busy when the signal
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    killed = Children(pid);
    for (pid_t runner : killed) kill(runner, SIGABRT);
  });
  Reply crashed = Invoke(slow);
  // The join must come before killed is read, since the other thread fills it.
  crash.join();
  // The idle runners die beside the busy one; the next call must not find one still dying.
  for (pid_t runner : killed) WaitEnded(runner);
  EXPECT_NE(crashed.status, 200) << crashed.body;
  // SIGABRT is signal 6 on Linux; the reply has to name what ended the runner.
  EXPECT_NE(crashed.body.find("signal 6"), std::string::npos) << crashed.body;
  ExpectServing();
  // The same script now runs to its end, so the crash left no mark on the interface or its text.
  Reply again = Invoke(slow);
  EXPECT_EQ(again.status, 200) << again.body;
}

// A signature script with a template in it is a new text for every value it takes.
TEST_F(ScriptServiceTest, TemplatedScriptsStayWithinTheEngineBound) {
  const std::string key = Interface({{"url", "/x"},
                                     {"method", "GET"},
                                     {"authorization",
                                      {{"type", "Signature"},
                                       {"data",
                                        {{"signKey", "X-Sign"},
                                         {"addTo", "Header"},
                                         {"signScript", "function handler(f, d) { return 's{{n}}' }"}}}}}});
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int c = 0; c < 2; ++c) {
    callers.emplace_back([&, c] {
      // One caller takes the even values and the other the odd ones, giving 200 different script
      // texts against a limit of 4 engines.
      for (int i = c; i < 200; i += 2) {
        if (Invoke(key, {{"n", i}}).status != 200) ++failed;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  const auto requests = upstream_->Requests();
  ASSERT_FALSE(requests.empty());
  // Only the leading "s" is checked, because either caller may have sent the last request and its
  // number is not known.
  EXPECT_EQ(requests.back().Header("X-Sign").rfind("s", 0), 0u);

  Reply metrics = Send(svc_->port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The newline ties the match to the start of a line, which skips the # HELP and # TYPE lines
  // that also carry the name; the trailing space rules out longer names.
  const std::string gauge = "\nds_script_engines ";
  const auto at = metrics.body.find(gauge);
  ASSERT_NE(at, std::string::npos) << metrics.body.substr(0, 2000);
  EXPECT_LE(std::stol(metrics.body.substr(at + gauge.size())), kMaxEngines);
  ExpectServing();
}

}  // namespace
