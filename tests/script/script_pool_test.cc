// Scripts in runner processes (the form the service uses), and the bounds that hold in either form:
// the engine bound with least-recently-used eviction and callers that wait no longer than their
// deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "script/detail/process_pool.h"
#include "script/script_runner.h"

namespace ds::script {
namespace {

using nlohmann::json;

std::string Handler(const std::string& body) {
  return "function handler(p) {\n" + body + "\n}";
}

ScriptRunnerOptions PoolOptions() {
  ScriptRunnerOptions o;
  o.packages_dir = DS_SOURCE_DIR "/packages";
  o.background_sweep = false;
  o.runner_command = {DS_RUNNER_HOST, kRunnerFlag};
  o.runner_processes = 2;
  o.run_timeout = std::chrono::seconds(5);
  return o;
}

ScriptRunnerOptions InProcessOptions() {
  ScriptRunnerOptions o = PoolOptions();
  o.runner_command.clear();
  return o;
}

std::unique_ptr<ScriptRunner> NewRunner(ScriptRunnerOptions o) {
  auto r = ScriptRunner::Create(std::move(o));
  if (!r.ok()) ADD_FAILURE() << r.error().Text();
  return r.ok() ? std::move(r).value() : nullptr;
}

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM) or as a count (Threads); -1 when absent.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// The runners of a pool made directly (the runner's own view of its processes).
struct Pool {
  explicit Pool(ScriptRunnerOptions o) : pool(std::move(o)) {}
  Result<json> Run(const std::string& script, const std::vector<json>& args = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return pool.Run(script, args, std::chrono::steady_clock::now() + limit);
  }
  detail::ProcessPool pool;
};

TEST(ScriptPoolTest, RunsInRunnerProcessesAsInProcess) {
  auto runner = NewRunner(PoolOptions());
  ASSERT_TRUE(runner);
  struct Case {
    const char* what;
    std::string script;
    std::vector<json> args;
    json expected;
  };
  const Case cases[] = {
      {"libraries",
       Handler("return [_.sum(p), CryptoJS.MD5('abc').toString(), Buffer.from('hi').toString('base64')]"),
       {json::array({1, 2, 3})},
       json::array({6, "900150983cd24fb0d6963f7d28e17f72", "aGk="})},
      {"bytes in and out",
       Handler("return new Uint8Array(p).reverse().buffer"),
       {json::binary({1, 2, 254})},
       json::binary({254, 2, 1})},
      {"kinds",
       "function handler(a, b, c) { return {a: a, b: b, c: c, f: 1.5, n: null, big: 2 ** 53 + 2} }",
       {json{{"k", json::array({1, "x"})}}, -7, "文本"},
       json{{"a", {{"k", {1, "x"}}}},
            {"b", -7},
            {"c", "文本"},
            {"f", 1.5},
            {"n", nullptr},
            {"big", 9007199254740994.0}}},
      {"checksum", Handler("return crc.checksum32(Buffer.from('123456789'), 0xEDB88320)"), {}, 0xCBF43926u},
  };
  for (const auto& c : cases) {
    auto r = runner->Run(c.script, c.args);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Text();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
  // Signed integers come back signed, as from an engine in this process.
  auto n = runner->Run(Handler("return 42"), {});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->type(), json(42).type());

  // State lives in the script's engine across runs.
  const std::string counter = Handler("_state.n = (_state.n || 0) + 1; return _state.n");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(*runner->Run(counter, {}), i);

  // Errors keep their codes and texts; a missing handler stays recognisable.
  auto thrown = runner->Run(Handler("throw new Error('boom')"), {});
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().Code(), kCodeRun);
  EXPECT_NE(thrown.error().Text().find("boom"), std::string::npos) << thrown.error().Text();
  auto missing = runner->Run("var x = 1;", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsHandlerNotFound(missing.error()));
  auto range = runner->Run(
      Handler("return crc.checksumModbus({buffer: new ArrayBuffer(4), offset: 2, length: 3})"), {});
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().Code(), kCodeOutOfRange);
  EXPECT_EQ(range.error().AsResponse()->data, (json{{"offset", 2}, {"length", 3}}));

  // Script log lines come back to this process.
  std::vector<std::string> lines;
  auto o = PoolOptions();
  o.log_sink = [&lines](log::Level, std::string text) { lines.push_back(std::move(text)); };
  auto logging = NewRunner(o);
  ASSERT_TRUE(logging);
  ASSERT_TRUE(logging->Run(Handler("logger.Info('seen', 1); console.log('too'); return 0"), {}).ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"seen 1", "too"}));
}

// Array buffers are not in the garbage-collected heap: only the runner's process limits bound them.
TEST(ScriptPoolTest, MemoryBeyondTheLimitFailsTheCallOnly) {
  auto o = PoolOptions();
  o.memory_limit_bytes = std::size_t{256} << 20;
  o.runner_processes = 1;
  Pool p(o);
  ASSERT_TRUE(p.Run(Handler("return 1")).ok());
  const pid_t pid = p.pool.Pids()[0];
  const long idle_kb = StatusField(pid, "VmRSS");
  ASSERT_GT(idle_kb, 0);

  const std::string greedy = Handler(
      "var kept = []; for (var i = 0; i < 8; i++) { kept.push(new ArrayBuffer(256 * 1024 * 1024));"
      " new Uint8Array(kept[i]).fill(1); } return kept.length");
  auto r = p.Run(greedy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), kCodeOutOfMemory) << r.error().Text();
  // The runner never held more than the limit beyond its idle size.
  if (p.pool.Pids()[0] == pid) {
    EXPECT_LT(StatusField(pid, "VmHWM"), idle_kb + (256 << 10));
  }

  // Many smaller buffers are bounded the same way, and a script that keeps them between runs is not
  // allowed to pile them up run after run.
  const std::string hoarder = Handler(
      "_state.kept = _state.kept || []; for (var i = 0; i < 4; i++) { var b = new ArrayBuffer(32 * 1024 * "
      "1024);"
      " new Uint8Array(b).fill(1); _state.kept.push(b); } return _state.kept.length");
  int failed = 0;
  for (int i = 0; i < 6; ++i) {
    auto h = p.Run(hoarder);
    if (!h.ok()) {
      ++failed;
      EXPECT_EQ(h.error().Code(), kCodeOutOfMemory) << h.error().Text();
    }
    for (pid_t now : p.pool.Pids()) {
      if (now > 0) {
        EXPECT_LT(StatusField(now, "VmRSS"), idle_kb + (2 * 256 << 10) + (64 << 10));
      }
    }
  }
  // Other scripts run on.
  auto after = p.Run(Handler("return 'fine'"));
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(*after, "fine");
}

TEST(ScriptPoolTest, CrashedEndlessOrWedgedRunnersFailOnlyTheirCall) {
  auto o = PoolOptions();
  o.run_timeout = std::chrono::milliseconds(1500);
  o.runner_processes = 1;
  Pool p(o);
  const std::string sleeper = Handler("apilib.SleepMill(p); return 'woke'");
  ASSERT_TRUE(p.Run(sleeper, {0}).ok());

  struct Case {
    const char* what;
    int signal;  // sent to the runner while it runs the sleeper; 0: an endless loop instead
    int code;
  } cases[] = {
      {"crash (abort)", SIGABRT, kCodeRunnerFailed},
      {"killed", SIGKILL, kCodeRunnerFailed},
      {"wedged (stopped, never answers)", SIGSTOP, kCodeRun},
      {"endless loop", 0, kCodeRun},
  };
  for (const auto& c : cases) {
    const pid_t pid = p.pool.Pids()[0];
    Result<json> r = json();
    if (c.signal == 0) {
      r = p.Run(Handler("while (true) {}"));
    } else {
      std::thread hit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, c.signal);
      });
      r = p.Run(sleeper, {1000});
      hit.join();
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Code(), c.code) << c.what << ": " << r.error().Text();
    if (c.code == kCodeRun) {
      EXPECT_EQ(r.error().Text(), kTimedOut) << c.what;
    }
    // The next call is served (by a fresh runner where the old one is gone).
    auto again = p.Run(sleeper, {0});
    ASSERT_TRUE(again.ok()) << c.what << ": " << again.error().Text();
    EXPECT_EQ(*again, "woke");
  }
}

struct Mode {
  const char* name;
  ScriptRunnerOptions (*options)();
};
const Mode kModes[] = {{"runner processes", PoolOptions}, {"in process", InProcessOptions}};

// Scripts made from templates give a new text per value: engines (and their threads) stay bounded,
// the least recently used going first.
TEST(ScriptPoolTest, EnginesStayWithinTheBound) {
  for (const auto& mode : kModes) {
    auto o = mode.options();
    o.max_engines = 4;
    auto runner = NewRunner(o);
    ASSERT_TRUE(runner);
    const std::string kept = Handler("_state.n = (_state.n || 0) + 1; return _state.n");
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
      auto r = runner->Run(Handler("return " + std::to_string(i)), {});
      ASSERT_TRUE(r.ok()) << mode.name << ": " << r.error().Text();
      EXPECT_EQ(*r, i);
      most = std::max(most, runner->CachedEngines());
      // A script used all along stays among the recent ones and keeps its state.
      if (i % 2 == 0) {
        EXPECT_EQ(*runner->Run(kept, {}), i / 2 + 1) << mode.name << " at " << i;
      }
    }
    EXPECT_LE(most, 4u) << mode.name;
    EXPECT_GT(most, 1u) << mode.name;
  }
}

// Callers queued behind runs of the same script give up at their deadline instead of waiting for
// every run ahead of them.
TEST(ScriptPoolTest, WaitingCallersKeepTheirDeadline) {
  for (const auto& mode : kModes) {
    auto o = mode.options();
    o.run_timeout = std::chrono::milliseconds(1000);
    auto runner = NewRunner(o);
    ASSERT_TRUE(runner);
    const std::string slow = Handler("apilib.SleepMill(400); return 'done'");
    // The runners start with the pool and count against the first calls' time: wait for them.
    for (int i = 0; i < 20 && !runner->Run(slow, {}).ok(); ++i) {
    }
    ASSERT_TRUE(runner->Run(slow, {}).ok());  // prepared before the callers come
    constexpr int kCallers = 6;
    std::barrier go(kCallers);
    std::atomic<int> ok{0}, timed_out{0}, other{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        auto r = runner->Run(slow, {});
        if (r.ok()) {
          ++ok;
        } else if (r.error().Text() == kTimedOut) {
          ++timed_out;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : callers) t.join();
    // Serialised 400 ms runs within a 1 s limit: at most two fit, the rest give up.
    EXPECT_LE(ok.load(), 2) << mode.name;
    EXPECT_GE(timed_out.load(), kCallers - 2) << mode.name;
    EXPECT_EQ(other.load(), 0) << mode.name;

    // A caller's own deadline, shorter than the limit, bounds the run too.
    auto short_deadline = runner->Run(slow, {}, Deadline::WithTimeout(std::chrono::milliseconds(100)));
    ASSERT_FALSE(short_deadline.ok()) << mode.name;
    EXPECT_EQ(short_deadline.error().Text(), kTimedOut) << mode.name;
    Deadline cancelled = Deadline::Background();
    cancelled.Cancel();
    EXPECT_FALSE(runner->Run(slow, {}, cancelled).ok()) << mode.name;
    // The engine is still there and answers.
    EXPECT_EQ(*runner->Run(slow, {}), "done") << mode.name;
  }
}

TEST(ScriptPoolTest, ARunnerThatCannotStartFailsCallsClearly) {
  auto o = PoolOptions();
  o.runner_command = {"/nonexistent/runner", kRunnerFlag};
  auto runner = NewRunner(o);
  ASSERT_TRUE(runner);
  auto r = runner->Run(Handler("return 1"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), kCodeRunnerUnavailable) << r.error().Text();
}

}  // namespace
}  // namespace ds::script
