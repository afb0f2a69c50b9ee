/*
 * Feeds small JavaScript handlers to a ScriptRunner and checks their answers, error codes, limits
 * and engine reuse. Most tests go through one shared runner that a GoogleTest environment builds
 * before the first test and drops after the last; tests that need their own limits, clock or
 * engine count build one with NewRunner. The script text decides which engine a run meets: equal
 * texts share one engine and its _state, while a differing trailing comment is enough to get
 * another. Tests that count runs in _state therefore depend on no other test sending the same text
 * to the same runner.
 */
#include "script/script_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ds::script {
namespace {

using nlohmann::json;

// The background sweep is off so that engines leave the cache only through what a test does
// itself; otherwise the CachedEngines() checks would race with it. DS_SOURCE_DIR has to be a
// string literal, since it is joined to "/packages" at compile time.
ScriptRunnerOptions TestOptions() {
  ScriptRunnerOptions o;
  o.packages_dir = DS_SOURCE_DIR "/packages";
  o.background_sweep = false;
  return o;
}

// ADD_FAILURE records the error but does not leave the function, so a failed Create yields null.
// Tests with their own runner assert on the pointer before they use it.
std::unique_ptr<ScriptRunner> NewRunner(ScriptRunnerOptions o = TestOptions()) {
  auto r = ScriptRunner::Create(std::move(o));
  if (!r.ok()) ADD_FAILURE() << r.error().Text();
  return r.ok() ? std::move(r).value() : nullptr;
}

// One runner for the tests that need no special limits: engines are cached across tests. It is
// destroyed before the process exits, as the service does at shutdown.
std::unique_ptr<ScriptRunner> shared_runner;
// GoogleTest calls TearDown after the last test while main is still running, so the runner's
// destruction does not fall among that of the other static objects.
class SharedRunner : public ::testing::Environment {
 public:
  void SetUp() override { shared_runner = NewRunner(); }
  void TearDown() override { shared_runner.reset(); }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kSharedRunner = ::testing::AddGlobalTestEnvironment(new SharedRunner);

// Valid only between the environment's SetUp and TearDown, so it must not be called from a static
// initialiser.
ScriptRunner& Shared() {
  return *shared_runner;
}

// The newline before the closing brace matters: some tests append a "//" comment to the body to
// get a distinct text, and on one line that comment would swallow the brace.
std::string Handler(const std::string& body) {
  return "function handler(p) {\n" + body + "\n}";
}

struct LibraryCase {
  const char* name;
  const char* body;
  json expected;
};

TEST(ScriptRunnerTest, EveryLibraryGlobalAndRequireWork) {
  // The bcd row covers both directions: 1234 becomes the bytes 0x12 0x34, the bytes 0x00 0x99 read
  // back as 99, and the second argument of encode asks for two bytes, so 7 becomes 0 and 7.
  const LibraryCase cases[] = {
      {"lodash", "return _.sum(p.values)", 6},
      {"crypto-js", "return CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"buffer", "return Buffer.from('hello').toString('base64')", "aGVsbG8="},
      {"moment", "return moment('2024-01-02').add(1, 'day').format('YYYY/MM/DD')", "2024/01/03"},
      {"xml-js", "return xmljs.js2xml({a: {_text: 'x'}}, {compact: true})", "<a>x</a>"},
      {"formulajs", "return formulajs.SUM([1, 2, 3])", 6},
      {"iconv-lite", "return iconv.decode(Buffer.from([0xc4, 0xe3, 0xba, 0xc3]), 'gbk')", "你好"},
      {"bcd", "return [bcd.encode(1234), bcd.decode([0x00, 0x99]), bcd.encode(7, 2)]",
       json::array({json::array({0x12, 0x34}), 99, json::array({0, 7})})},
      {"require",
       "return [require('lodash').sum([1, 2]), require('./bcd').decode([0x12]), "
       "require('packages/moment.js').isMoment(moment())]",
       json::array({3, 12, true})},
      {"require of npm names",
       "return [typeof require('buffer').Buffer.from, require('@formulajs/formulajs').SUM([2, 3]), "
       "require('xml-js').xml2js('<a/>', {compact: true}).a !== undefined, "
       "require('iconv-lite').encodingExists('gbk')]",
       json::array({"function", 5, true, true})},
      {"apilib, logger, console",
       "apilib.SleepMill(1); logger.Info('n', 1, {a: 1}); logger.Debug('d'); console.log('c'); return typeof "
       "logger.Warn",
       "function"},
  };
  for (const auto& c : cases) {
    // Each body gets one argument, the object {values: [1, 2, 3]}; the lodash row sums it to 6.
    // The inner braces turn into an object because they hold a string key followed by a value.
    auto r = Shared().Run(Handler(c.body), {json{{"values", {1, 2, 3}}}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(ScriptRunnerTest, RequireStaysInsideThePackagesFolder) {
  // The names try a parent folder, an absolute path, a Node built-in module, and an accepted
  // "packages/" prefix followed by steps back out.
  for (const char* name : {"../CMakeLists.txt", "/etc/passwd", "fs", "packages/../../etc/passwd", ""}) {
    auto r = Shared().Run(Handler(std::string("return require('") + name + "')"), {});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Code(), kCodeRun);
    // kCodeRun covers any failure while the handler runs, so the text has to show that it was the
    // module lookup that refused.
    EXPECT_NE(r.error().Text().find("Cannot find module"), std::string::npos) << r.error().Text();
  }
}

TEST(ScriptRunnerTest, StateLivesAcrossRuns) {
  // The count must start at 1, so this text may be used nowhere else on the shared runner.
  // IdleEnginesExpire sends the same text, but to a runner of its own.
  const std::string script = Handler("_state.n = (_state.n || 0) + 1; return _state.n");
  for (int i = 1; i <= 3; ++i) {
    auto r = Shared().Run(script, {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, i);
  }
}

TEST(ScriptRunnerTest, ArgumentsAndResultsKeepTheirKinds) {
  const json cases[] = {
      json::object({{"a", 1}, {"b", json::array({1, "x", nullptr})}, {"中文", {{"deep", true}}}}),
      // A member named like the prototype slot stays a member.
      json::object({{"__proto__", {{"polluted", true}}}, {"k", "v"}}),
      json::array({1, 2.5, "s"}),
      "文本",
      42,
      -7,
      1.5,
      true,
      nullptr,
      json::binary({0, 1, 254, 255}),
      json::object(),
      json::array(),
  };
  // One text for all values, so every case passes through the same engine and differs only in its
  // argument.
  const std::string echo = Handler("return p");
  for (const auto& c : cases) {
    auto r = Shared().Run(echo, {c});
    ASSERT_TRUE(r.ok()) << c.dump() << ": " << r.error().Text();
    EXPECT_EQ(*r, c) << c.dump();
    // Comparing values is not enough: json treats 2 and 2.0 as equal, so a number that came back
    // as another kind would pass the line above.
    EXPECT_EQ(r->type(), c.type()) << c.dump();
  }
  // Had the member been assigned in the ordinary way, it would have replaced the object's
  // prototype and p.polluted would read true through inheritance. Both answers must show an
  // untouched prototype.
  auto proto = Shared().Run(
      Handler("return [p.polluted === undefined, Object.getPrototypeOf(p) === Object.prototype]"),
      {json::object({{"__proto__", {{"polluted", true}}}})});
  ASSERT_TRUE(proto.ok()) << proto.error().Text();
  EXPECT_EQ(*proto, json::array({true, true}));

  struct ResultCase {
    const char* body;
    json expected;
  };
  // Whole numbers come back as integers, so 2.0 gives 2, but 2 ** 53 + 2 lies beyond the range in
  // which a double holds every integer and stays a floating-point number. An undefined result
  // becomes null, while object members that are undefined or functions are dropped and a null
  // member is kept. The last two rows look at the binary argument, which reaches the script as an
  // ArrayBuffer of 3 bytes.
  const ResultCase results[] = {
      {"return undefined", nullptr},
      {"return 2.0", 2},
      {"return 2 ** 53 + 2", 9007199254740994.0},
      {"return 0.1 + 0.2", 0.1 + 0.2},
      {"return new Uint8Array([1, 2]).buffer", json::binary({1, 2})},
      {"return Buffer.from('ab')", json::binary({'a', 'b'})},
      {"return {f: function() {}, u: undefined, n: null}", json{{"n", nullptr}}},
      {"return typeof p", "object"},
      {"return [p instanceof ArrayBuffer, p.byteLength]", json::array({true, 3})},
  };
  for (const auto& c : results) {
    auto r = Shared().Run(Handler(c.body), {json::binary({1, 2, 3})});
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().Text();
    EXPECT_EQ(*r, c.expected) << c.body;
    EXPECT_EQ(r->type(), c.expected.type()) << c.body;
  }

  // Arguments are matched by position; returning them reversed shows that none was merged, dropped
  // or reordered.
  auto several = Shared().Run("function handler(a, b, c) { return [c, b, a] }", {1, "x", true});
  ASSERT_TRUE(several.ok());
  EXPECT_EQ(*several, json::array({true, "x", 1}));
}

// The 16-bit checksum as the device protocols define it, written bit by bit.
std::uint16_t Reference16(const std::string& data, std::uint16_t poly) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char byte : data) {
    // The data byte is combined with the low byte of the running value and moved to the top half.
    // For the first byte of "123456789", 0x31 against 0xFF gives 0xCE, so v starts as 0xCE00.
    std::uint16_t v = static_cast<std::uint16_t>(((byte ^ crc) & 0xFF) << 8);
    for (int k = 0; k < 8; ++k)
      v = (poly & v) ? static_cast<std::uint16_t>((v << 1) ^ poly) : static_cast<std::uint16_t>(v << 1);
    crc = static_cast<std::uint16_t>((crc >> 8) ^ v);
  }
  return crc;
}

TEST(ScriptRunnerTest, ChecksumsMatchTheirCheckValues) {
  struct Case {
    const char* expr;
    json expected;
  };
  // The first three rows use the published check values for the input "123456789"; the 16-bit rows
  // are compared with Reference16. The 64-bit polynomial is a BigInt, and its result is above the
  // signed 64-bit range, so the expected value must be unsigned. The subarray row starts two bytes
  // into its buffer and must give the same sum as the plain text, which fails if the view's offset
  // is ignored.
  const Case cases[] = {
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", 0xCBF43926u},
      {"crc.checksumModbus(Buffer.from('123456789'))", 0x4B37},
      {"crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42n)", std::uint64_t{0x995DC9BBDF1939FA}},
      {"crc.checksum16(Buffer.from('123456789'), 0x8005)", Reference16("123456789", 0x8005)},
      {"crc.checksum16(Buffer.from('123456789'), 0x1021)", Reference16("123456789", 0x1021)},
      {"crc.checksum16(Buffer.from('xx123456789').subarray(2), 0x1021)", Reference16("123456789", 0x1021)},
  };
  for (const auto& c : cases) {
    auto r = Shared().Run(Handler(std::string("return ") + c.expr), {});
    ASSERT_TRUE(r.ok()) << c.expr << ": " << r.error().Text();
    EXPECT_EQ(*r, c.expected) << c.expr;
  }
  // A window of a buffer gives the checksum of those bytes alone.
  auto window = Shared().Run(
      Handler("return crc.checksumModbus({buffer: Buffer.from('x123456789y').buffer, offset: 1, length: 9})"),
      {});
  // Skipping one byte of "x123456789y" and taking nine leaves exactly "123456789", so both calls
  // cover the same bytes.
  auto whole = Shared().Run(Handler("return crc.checksumModbus(Buffer.from('123456789'))"), {});
  ASSERT_TRUE(window.ok() && whole.ok());
  EXPECT_EQ(*window, *whole);
}

TEST(ScriptRunnerTest, ChecksumArgumentErrorsEndTheRun) {
  struct Case {
    const char* expr;
    int code;
    const char* text;
    json data;
  };
  // With a 4-byte buffer, offset 2 and length 3 would end at 5 and is refused. Offset 4 is refused
  // even with length 0, so the offset has to lie inside the buffer. Leaving both out is reported
  // as -1 and -1.
  const Case cases[] = {
      {"crc.checksum32({}, 1)", kCodeRun, "data 参数不是有效的 Buffer 对象, {}", nullptr},
      {"crc.checksum32(5, 1)", kCodeRun, "data 参数不是有效的 Buffer 对象, 5", nullptr},
      {"crc.checksum32(Buffer.from('a'))", kCodeRun, "无效的二项式", nullptr},
      {"crc.checksum64(Buffer.from('a'), null)", kCodeRun, "无效的二项式", nullptr},
      {"crc.checksum16(Buffer.from('a'), NaN)", kCodeRun, "无效的二项式", nullptr},
      {"crc.checksumModbus({buffer: undefined})", kCodeNoBuffer, "未找到buffer", nullptr},
      {"crc.checksumModbus({buffer: [1, 2]})", kCodeNotArrayBuffer, "参数格式非arrayBuffer", nullptr},
      {"crc.checksumModbus({buffer: new ArrayBuffer(4), offset: 2, length: 3})", kCodeOutOfRange,
       "offset 2 或 length 3 超出 buffer 大小", json{{"offset", 2}, {"length", 3}}},
      {"crc.checksumModbus({buffer: new ArrayBuffer(4), offset: 4, length: 0})", kCodeOutOfRange,
       "offset 4 或 length 0 超出 buffer 大小", json{{"offset", 4}, {"length", 0}}},
      {"crc.checksumModbus({buffer: new ArrayBuffer(4)})", kCodeOutOfRange,
       "offset -1 或 length -1 超出 buffer 大小", json{{"offset", -1}, {"length", -1}}},
  };
  for (const auto& c : cases) {
    // The script cannot catch the failure: the run ends with it.
    auto r =
        Shared().Run(Handler(std::string("try { return ") + c.expr + " } catch (e) { return 'caught' }"), {});
    // The streamed text is evaluated only when the assertion fails, which is exactly when r holds
    // a value that can be dumped.
    ASSERT_FALSE(r.ok()) << c.expr << " gave " << r->dump();
    EXPECT_EQ(r.error().Code(), c.code) << c.expr;
    EXPECT_EQ(r.error().Text(), c.text) << c.expr;
    // A null data field marks a row whose response data is not checked.
    if (!c.data.is_null()) {
      EXPECT_EQ(r.error().AsResponse()->data, c.data);
    }
  }
}

TEST(ScriptRunnerTest, FailuresCarryTheirCodes) {
  auto thrown = Shared().Run(Handler("throw new Error('boom')"), {});
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().Code(), kCodeRun);
  EXPECT_NE(thrown.error().Text().find("boom"), std::string::npos) << thrown.error().Text();

  // A rejected promise counts as a failed run just like a throw, even when the rejected value is a
  // plain string and not an Error.
  auto rejected = Shared().Run("async function handler() { throw 'later' }", {});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Code(), kCodeRun);

  auto awaited = Shared().Run("async function handler(p) { return await Promise.resolve(p + 1) }", {1});
  ASSERT_TRUE(awaited.ok()) << awaited.error().Text();
  EXPECT_EQ(*awaited, 2);

  // An object that contains itself has no finite JSON form, so the run fails while its result is
  // converted, after the handler has already returned.
  auto cyclic = Shared().Run(Handler("var a = {}; a.self = a; return a"), {});
  ASSERT_FALSE(cyclic.ok());
  EXPECT_EQ(cyclic.error().Code(), kCodeRun);

  // Recursion without an end has to come back as an ordinary run error, leaving the shared runner
  // usable for the tests that follow.
  auto recursion = Shared().Run("function handler(n) { return handler(n + 1) }", {0});
  ASSERT_FALSE(recursion.ok());
  EXPECT_EQ(recursion.error().Code(), kCodeRun);

  // Covers scripts that load without error but leave no callable handler, including one where the
  // name is bound to a number.
  for (const char* script : {"var x = 1;", "var handler = 5;", ""}) {
    auto missing = Shared().Run(script, {});
    ASSERT_FALSE(missing.ok()) << script;
    EXPECT_TRUE(IsHandlerNotFound(missing.error())) << script;
    EXPECT_EQ(missing.error().Text(), "脚本函数handler未找到");
    EXPECT_EQ(missing.error().AsResponse()->status_code, 400);
  }

  auto syntax = Shared().Run("function handler( {", {});
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().Code(), kCodeScriptEval);
  auto top_throw = Shared().Run("throw new TypeError('at load'); function handler() {}", {});
  ASSERT_FALSE(top_throw.ok());
  EXPECT_EQ(top_throw.error().Code(), kCodeScriptEval);
  // Function declarations are hoisted, so handler already exists when the top-level throw happens.
  // The failure must be reported as one of loading, not as a missing handler.
  EXPECT_FALSE(IsHandlerNotFound(top_throw.error()));
}

TEST(ScriptRunnerTest, TimeLimitStopsEndlessScripts) {
  auto o = TestOptions();
  o.run_timeout = std::chrono::milliseconds(300);
  auto runner = NewRunner(o);
  ASSERT_TRUE(runner);
  // The argument picks the behaviour so that the text, and with it the engine, stays the same: the
  // "ok" run below meets the engine that was just stopped. "loop" is busy inside JavaScript while
  // "sleep" waits in a host call for 60 seconds, and the 300 ms limit has to end both.
  const std::string script =
      Handler("if (p === 'loop') { while (true) {} } if (p === 'sleep') apilib.SleepMill(60000); return p");
  for (const char* kind : {"loop", "sleep"}) {
    auto r = runner->Run(script, {kind});
    ASSERT_FALSE(r.ok()) << kind;
    EXPECT_EQ(r.error().Code(), kCodeRun);
    EXPECT_EQ(r.error().Text(), kTimedOut);
    // The engine stays usable after a stopped run.
    auto again = runner->Run(script, {"ok"});
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(*again, "ok");
  }
  // Stopping a run must not look like a JavaScript exception, or a script could catch it and go on
  // past its limit.
  auto guarded = runner->Run(Handler("try { while (true) {} } catch (e) { return 'caught' }"), {});
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().Text(), kTimedOut);

  // Here the time runs out while the script is being loaded, so the code is that of a failed
  // evaluation while the text is the same as for a handler.
  auto top = runner->Run("while (true) {}\nfunction handler() {}", {});
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().Code(), kCodeScriptEval);
  EXPECT_EQ(top.error().Text(), kTimedOut);
}

TEST(ScriptRunnerTest, HeapLimitStopsGreedyScripts) {
  auto o = TestOptions();
  // 64u << 20 is 64 MiB. The script keeps every array reachable through a, so garbage collection
  // cannot bring the heap back under the limit.
  o.heap_limit_bytes = 64u << 20;
  auto runner = NewRunner(o);
  ASSERT_TRUE(runner);
  const std::string script =
      Handler("if (!p) return 'ok'; var a = []; for (;;) a.push(new Array(1000).fill(a.length)); ");
  auto r = runner->Run(script, {true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), kCodeRun);
}

// [start, end] of each run in the script's own clock (Date.now()).
struct Interval {
  double start, end;
};

// Starts one thread per script and returns the first two elements of each answer as an interval.
// Each thread writes only its own slot of out, and the joins come before the return, so no lock is
// needed. A failed assertion leaves just that thread's lambda, and its slot stays at zero.
std::vector<Interval> RunTogether(ScriptRunner& runner, const std::vector<std::string>& scripts) {
  std::vector<Interval> out(scripts.size());
  // The count must equal the number of threads started, or arrive_and_wait would never let them
  // go.
  std::barrier go(static_cast<std::ptrdiff_t>(scripts.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < scripts.size(); ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto r = runner.Run(scripts[i], {});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      out[i] = {(*r)[0].get<double>(), (*r)[1].get<double>()};
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// The comparisons are strict because Date.now() counts whole milliseconds: [100, 250] and [250,
// 400] merely touch, 250 < 250 is false, and they do not count as overlapping.
bool Overlap(const Interval& a, const Interval& b) {
  return a.start < b.end && b.start < a.end;
}

// Each run returns its start, its end and the highest number of runs seen active at once in its
// engine. The 150 ms sleep sits between raising and lowering the counter, so a second run let in
// at the same time would show up in it.
constexpr char kTimedBody[] =
    "var start = Date.now(); _state.active = (_state.active || 0) + 1;"
    "_state.most = Math.max(_state.most || 0, _state.active);"
    "apilib.SleepMill(150); _state.active--; return [start, Date.now(), _state.most]";

TEST(ScriptRunnerTest, RunsOfOneScriptAreSerialised) {
  const std::string script = Handler(kTimedBody);
  ASSERT_TRUE(Shared().Run(script, {}).ok());  // prepared before the threads start
  auto intervals = RunTogether(Shared(), std::vector<std::string>(6, script));
  for (size_t i = 0; i < intervals.size(); ++i) {
    for (size_t j = i + 1; j < intervals.size(); ++j) {
      EXPECT_FALSE(Overlap(intervals[i], intervals[j])) << i << " and " << j << " overlapped";
    }
  }
  // The maximum is kept in _state, so one more run afterwards reports the highest value over all
  // the earlier ones.
  auto most = Shared().Run(script, {});
  ASSERT_TRUE(most.ok());
  EXPECT_EQ((*most)[2], 1);  // never two runs active at once
}

TEST(ScriptRunnerTest, DifferentScriptsRunInParallel) {
  std::vector<std::string> scripts;
  for (int i = 0; i < 4; ++i) {
    // The appended comment changes nothing in behaviour but makes four texts and so four engines.
    // Each runs once beforehand, which keeps the loading time out of the timed part.
    scripts.push_back(Handler(std::string(kTimedBody) + " // script " + std::to_string(i)));
    ASSERT_TRUE(Shared().Run(scripts.back(), {}).ok());
  }
  auto intervals = RunTogether(Shared(), scripts);
  int overlapping = 0;
  for (size_t i = 0; i < intervals.size(); ++i) {
    for (size_t j = i + 1; j < intervals.size(); ++j) overlapping += Overlap(intervals[i], intervals[j]);
  }
  // Four intervals make six pairs, and one overlapping pair is proof enough; asking for all six
  // would make the test depend on how the system schedules the threads.
  EXPECT_GT(overlapping, 0);
}

// Callers hand runs to an engine's thread and wait for them, spinning or parked depending on how
// long recent runs took: every caller must get its own run's answer, exactly once, whether its run
// was queued behind others, ran at once, or followed a slow one.
TEST(ScriptRunnerTest, EveryCallerGetsItsOwnAnswerUnderContention) {
  auto runner = NewRunner();
  ASSERT_TRUE(runner);
  // Now and then a run sleeps, so the callers' spins give up and they park.
  const std::string body =
      "if (p.count) return _state.runs;"
      "_state.runs = (_state.runs || 0) + 1; if (p.i % 25 === 0) apilib.SleepMill(2);"
      "return [p.caller, p.i, p.caller * 1000 + p.i]";
  const std::vector<std::string> scripts = {Handler(body), Handler(body + " // second engine")};
  constexpr int kCallers = 6;
  constexpr int kRuns = 200;
  std::barrier go(kCallers);
  std::vector<std::thread> callers;
  // The threads only count mismatches, and the total is checked once after the joins.
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      go.arrive_and_wait();
      for (int i = 0; i < kRuns; ++i) {
        // Callers alternate between the two engines, and odd callers begin with the second, so
        // each engine has several callers competing for it.
        auto r = runner->Run(scripts[(c + i) % 2], {json{{"caller", c}, {"i", i}}});
        // Since i stays below 1000, the third number belongs to one caller and one run: caller 2
        // with i = 7 expects [2, 7, 2007], and an answer delivered to the wrong caller cannot
        // match.
        if (!r.ok() || *r != json{c, i, c * 1000 + i}) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& script : scripts) {
    auto runs = runner->Run(script, {json{{"count", true}}});
    ASSERT_TRUE(runs.ok());
    // Each of the 6 callers sends 100 of its 200 runs to each engine, which makes 600. The
    // counting call returns before the increment and so does not add to it.
    EXPECT_EQ(*runs, kCallers * kRuns / 2);  // each run once, none lost
  }
}

TEST(ScriptRunnerTest, IdleEnginesExpire) {
  // Time moves only when the test calls Advance; the test keeps a pointer to the same clock that
  // it hands to the runner.
  auto clock = std::make_shared<FixedClock>(std::chrono::system_clock::now());
  auto o = TestOptions();
  o.clock = clock;
  auto runner = NewRunner(o);
  ASSERT_TRUE(runner);
  const std::string script = Handler("_state.n = (_state.n || 0) + 1; return _state.n");
  ASSERT_TRUE(runner->Run(script, {}).ok());
  EXPECT_EQ(runner->CachedEngines(), 1u);

  clock->Advance(std::chrono::seconds(200));
  ASSERT_EQ(*runner->Run(script, {}), 2);  // a run counts as use
  // By now 499 seconds have passed since the first run but only 299 since the second, so the
  // engine survives only if the second run renewed it. Two more seconds make 301 and the sweep
  // drops it.
  clock->Advance(std::chrono::seconds(299));
  runner->Sweep();
  EXPECT_EQ(runner->CachedEngines(), 1u);

  clock->Advance(std::chrono::seconds(2));
  runner->Sweep();
  EXPECT_EQ(runner->CachedEngines(), 0u);
  EXPECT_EQ(*runner->Run(script, {}), 1);  // a new engine, fresh state

  // Expiry does not wait for the sweep: a run after 300 idle seconds meets a new engine.
  EXPECT_EQ(*runner->Run(script, {}), 2);
  clock->Advance(std::chrono::seconds(301));
  EXPECT_EQ(*runner->Run(script, {}), 1);
  // The count of one shows that the expired engine was replaced and not kept beside the new one.
  EXPECT_EQ(runner->CachedEngines(), 1u);
}

TEST(ScriptRunnerTest, FailedPreparationsAreNotCached) {
  auto runner = NewRunner();
  ASSERT_TRUE(runner);
  // Whatever made the preparation fail (a syntax error, no handler, top-level code that threw), the
  // next run prepares again instead of meeting the old answer.
  for (const char* script :
       {"function handler( {", "var x = 1;", "throw new Error('at load'); function handler() {}"}) {
    for (int i = 0; i < 2; ++i) {
      auto r = runner->Run(script, {});
      ASSERT_FALSE(r.ok()) << script;
      EXPECT_EQ(runner->CachedEngines(), 0u) << script;
    }
  }
  // A script that loads properly is cached, which shows that the zeros above come from the
  // failures and not from a runner that caches nothing.
  ASSERT_TRUE(runner->Run(Handler("return 7"), {}).ok());
  EXPECT_EQ(runner->CachedEngines(), 1u);
}

TEST(ScriptRunnerTest, BackgroundSweepStopsWithTheRunner) {
  auto o = TestOptions();
  o.background_sweep = true;
  auto runner = NewRunner(o);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->Run(Handler("return 1"), {}).ok());
  runner->Stop();
  // Stopping twice must return normally, and the destructor still runs on the stopped runner at
  // the end of the test.
  runner->Stop();
}

TEST(ScriptRunnerTest, PackagesFolder) {
  auto o = TestOptions();
  o.packages_dir = DS_SOURCE_DIR "/no-such-folder";
  // A missing folder is reported when the runner is created, not by the first script that calls
  // require.
  EXPECT_FALSE(ScriptRunner::Create(o).ok());
  o.packages_dir.clear();  // the working directory (the repository root under ctest)
  auto found = ScriptRunner::Create(o);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_NE((*found)->PackagesDir().find("packages"), std::string::npos);
}

}  // namespace
}  // namespace ds::script
