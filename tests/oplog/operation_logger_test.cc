/*
 * Checks that user operations become localised entries in the platform's log service, sent in the
 * background. FireLog decides whether an operation is logged at all, builds the entry from a
 * title, a message key and name-value pairs, and hands it over for sending, so a test must call
 * WaitIdle before it looks at what arrived. A fake platform stores the entries and can fail or
 * hang on demand. With it the tests cover failure reporting, the bounded backlog and stopping. The
 * last test exercises the text conversion directly.
 */
#include "oplog/operation_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "oplog/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace ds::oplog {
namespace {

using testing::FakePlatform;

// If the shipped texts cannot be loaded, the check fails the test, but an empty set is still
// returned, so the fixture can be built without reading a missing value.
std::shared_ptr<const i18n::Messages> ShippedMessages() {
  auto c = i18n::Messages::Load(std::string(DS_SOURCE_DIR) + "/locales");
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return std::make_shared<const i18n::Messages>(c.ok() ? std::move(*c) : i18n::Messages());
}

// A person's request over HTTP, the case that is logged; tests change single members to move away
// from it.
OperationTrace WebTrace(std::string project = "p1") {
  OperationTrace t;
  t.project = std::move(project);
  t.remote_addr = "10.0.0.7";
  t.user = "u-42";
  t.from_web = true;
  return t;
}

// Members are initialised in the order declared, and the logger needs both the platform and i18n,
// so it has to stay last. Destruction runs the other way round and ends the logger first.
struct Fixture {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<i18n::I18n> i18n;
  std::unique_ptr<OperationLogger> logger;

  explicit Fixture(std::shared_ptr<const i18n::Messages> messages = ShippedMessages(),
                   OperationLoggerOptions options = {})
      : i18n(std::make_shared<i18n::I18n>(std::move(messages))),
        logger(std::make_unique<OperationLogger>(platform, i18n, options)) {}
};

// An entry is skipped when the call came over gRPC, when the caller asks for no log, or when an
// HTTP request declares itself exactly as "service". The declaration matters only together with
// from_web: the last case has it without HTTP and is written.
TEST(FireLog, SkipRules) {
  struct Case {
    const char* name;
    bool from_grpc, from_web;
    const char* request_type;
    bool force_no_log;
    bool written;
  } cases[] = {
      {"person over HTTP", false, true, "", false, true},
      {"service over HTTP", false, true, "service", false, false},
      {"other case is not a service", false, true, "Service", false, true},
      {"over gRPC", true, false, "", false, false},
      {"over gRPC, declared service", true, false, "service", false, false},
      {"caller asks for no log", false, true, "", true, false},
      {"service outside HTTP", false, false, "service", false, true},
  };
  for (const auto& tc : cases) {
    // A fresh fixture for each case keeps the entries of one from being counted in the next.
    Fixture f;
    OperationTrace t = WebTrace();
    t.from_grpc = tc.from_grpc;
    t.from_web = tc.from_web;
    t.request_type = tc.request_type;
    t.force_no_log = tc.force_no_log;
    f.logger->FireLog("数据接口分组增加", "DG_CREATE_LOG", {"type", "api", "name", "g"}, t);
    f.logger->WaitIdle();
    EXPECT_EQ(f.platform->Logs().size(), tc.written ? 1u : 0u) << tc.name;
  }
}

TEST(FireLog, EntryWithoutMessageTextsKeepsKeyAndDefaultText) {
  // With no texts loaded, the title serves as both type and message, and the bare key becomes the
  // diff.
  Fixture f(std::make_shared<const i18n::Messages>());
  OperationTrace t = WebTrace("p9");
  t.remote_addr.clear();
  f.logger->FireLog("数据接口分组增加", "DG_CREATE_LOG", {"type", "api", "name", "g"}, t);
  f.logger->WaitIdle();
  auto logs = f.platform->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].project, "p9");
  nlohmann::json want = {
      {"type", "数据接口分组增加"},
      {"message", "数据接口分组增加"},
      {"diff", "DG_CREATE_LOG"},
      {"user", {{"id", "u-42"}, {"old_password", ""}, {"new_password", ""}, {"password2", ""}}}};
  // The whole entry is compared, so an empty address must leave remoteAddr out altogether. The
  // password members are present and empty.
  EXPECT_EQ(logs[0].entry, want);

  t.user.clear();
  t.remote_addr = "1.2.3.4";
  f.logger->FireLog("数据视图删除", "DV_DELETE_LOG", {"id", "v1"}, t);
  f.logger->WaitIdle();
  logs = f.platform->Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].entry["remoteAddr"], "1.2.3.4");
  // An empty user leaves out the id, but the user object with its password members stays.
  EXPECT_FALSE(logs[1].entry["user"].contains("id"));
  EXPECT_EQ(logs[1].entry["user"]["password2"], "");
}

TEST(FireLog, LocalisedInTheProjectLanguage) {
  Fixture f;
  f.logger->FireLog("数据接口分组增加", "DG_CREATE_LOG", {"type", "api", "name", "订单"}, WebTrace("p1"));
  // The first entry has to be delivered before the language changes; this also fixes its place as
  // logs[0].
  f.logger->WaitIdle();
  f.i18n->SetLanguage("p1", "en");
  f.logger->FireLog("数据接口分组增加", "DG_CREATE_LOG", {"type", "api", "name", "orders"}, WebTrace("p1"));
  f.logger->FireLog("数据接口分组增加", "DG_CREATE_LOG", {"type", "api", "name", "订单"}, WebTrace("p2"));
  f.logger->WaitIdle();
  auto logs = f.platform->Logs();
  ASSERT_EQ(logs.size(), 3u);
  // Before its language is known a project is logged in Chinese.
  EXPECT_EQ(logs[0].entry["diff"], "新增数据接口分组「订单」，类型：api");
  EXPECT_EQ(logs[0].entry["message"], "数据接口分组增加");
  // The two later sends may arrive in either order, so entries are told apart by project and not
  // by position.
  for (size_t i = 1; i < logs.size(); ++i) {
    const auto& e = logs[i].entry;
    if (logs[i].project == "p1") {
      EXPECT_EQ(e["diff"], "Created data interface group \"orders\" of type api");
      EXPECT_EQ(e["message"], "Data interface group created");
      EXPECT_EQ(e["type"], "Data interface group created");
    } else {
      EXPECT_EQ(e["message"], "数据接口分组增加") << "other projects stay Chinese";
    }
  }
}

// The list is read two at a time. A pair whose name is not a text is skipped as a whole, so {1,
// "x", "b", 2} still gives b = 2, and a last name without a value is dropped.
TEST(FireLog, ParameterPairs) {
  struct Case {
    const char* name;
    LogParams params;
    nlohmann::json want;
  } cases[] = {
      {"none", {}, nlohmann::json::object()},
      {"single name", {"a"}, nlohmann::json::object()},
      {"odd list drops the last", {"a", 1, "b"}, {{"a", 1}}},
      {"name not a text skipped", {1, "x", "b", 2}, {{"b", 2}}},
      {"null name skipped", {nullptr, "x", "c", "y"}, {{"c", "y"}}},
      {"later pair wins", {"a", 1, "a", 2}, {{"a", 2}}},
      {"values of any type",
       {"n", 3, "f", 1.5, "t", true, "o", {{"k", "v"}}},
       {{"n", 3}, {"f", 1.5}, {"t", true}, {"o", {{"k", "v"}}}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(OperationLogger::ParamMap(tc.params), tc.want) << tc.name;

  // An odd list still fills the template from its complete pairs.
  Fixture f;
  f.i18n->SetLanguage("p1", "en");
  // The trailing "x" has no value and is ignored; the three complete pairs before it fill the
  // template.
  f.logger->FireLog("数据集字段重载", "DF_RELOADALL_LOG",
                    {"datasetId", "d1", "prevCols", 3, "currentCols", 5, "x"}, WebTrace());
  f.logger->WaitIdle();
  auto logs = f.platform->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].entry["diff"], "Reloaded the fields of dataset d1: 3 before, 5 now");
}

TEST(FireLog, FailingLogServiceOnlyLogs) {
  // The capture starts before the logger exists, so no line can be missed.
  ds::testing::LogCapture logged;
  ASSERT_TRUE(logged.ok());

  Fixture f;
  f.platform->fail_logs = true;
  f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", "k", "id", "1"}, WebTrace());
  // A failed send still counts as finished, so this returns and the report is in the captured text
  // by the time it is read.
  f.logger->WaitIdle();
  EXPECT_TRUE(f.platform->Logs().empty());
  const std::string all = logged.Text();
  EXPECT_NE(all.find("保存操作日志报错: 日志服务不可用"), std::string::npos) << all;
}

TEST(FireLog, AFailingLogServiceIsLoggedOncePerIntervalWithTheCount) {
  ds::testing::LogCapture logged;
  ASSERT_TRUE(logged.ok());
  OperationLoggerOptions options;
  options.failure_report_interval = std::chrono::milliseconds(300);
  Fixture f(ShippedMessages(), options);
  f.platform->fail_logs = true;
  // All 20 sends fail. The first is reported at once and the other 19 are only counted, provided
  // they fail within the 300 ms interval.
  for (int i = 0; i < 20; ++i) f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", i}, WebTrace());
  f.logger->WaitIdle();
  // Sleeping 350 ms passes the interval, so the next failure may be reported again. A report is
  // written when a send fails, hence the late entry that follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", "late"}, WebTrace());
  f.logger->WaitIdle();
  const std::string all = logged.Text();
  int lines = 0;
  // Moving on by one byte after a match is enough to find the next one, since the search works on
  // bytes and not on characters.
  for (size_t at = 0; (at = all.find("保存操作日志报错", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2) << all;  // the first failure, then one line for the rest after the interval
  EXPECT_NE(all.find("另有19条发送失败"), std::string::npos) << all;
}

TEST(FireLog, ManyConcurrentEntriesAllArrive) {
  Fixture f;
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The thread number is captured by value because the loop changes i while the threads run; the
    // logger is shared through the fixture on purpose.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", "k" + std::to_string(i), "id", j},
                          WebTrace());
      }
    });
  }
  for (auto& t : threads) t.join();
  f.logger->WaitIdle();
  // Only the number is checked, 4 x 25 = 100, as the order of arrival across threads is not fixed.
  EXPECT_EQ(f.platform->Logs().size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(FireLog, StopDoesNotWaitForeverOnAHangingLogService) {
  OperationLoggerOptions options;
  // The short deadline bounds how long stopping waits for the held send; without such a bound the
  // reset below would block, as the hold is lifted only after it.
  options.send_deadline = std::chrono::milliseconds(50);
  Fixture f(ShippedMessages(), options);
  f.platform->Hold(true);
  f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", "k"}, WebTrace());
  // Makes sure that the send is already inside the platform; otherwise the logger might be stopped
  // before the hanging case arises.
  f.platform->AwaitSendsStarted(1);
  f.logger.reset();  // stops: leaves the hanging send behind
  f.platform->Hold(false);
  // The send left behind completes on the shared client after its logger is gone.
  f.platform->AwaitLogs(1);
  EXPECT_EQ(f.platform->Logs().size(), 1u);
}

TEST(FireLog, AnUnreachablePlatformCostsABoundedBacklogNotAThreadPerEntry) {
  OperationLoggerOptions options;
  options.send_threads = 1;
  options.max_backlog = 5;
  Fixture f(ShippedMessages(), options);
  f.platform->Hold(true);
  f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", "first"}, WebTrace());
  // Until the first entry has left the queue it could take one of the five backlog places, and the
  // final count would vary.
  f.platform->AwaitSendsStarted(1);  // the one send thread is now blocked
  // FireLog has to return although nothing can be sent: of these 200 entries 5 are queued and 195
  // dropped.
  for (int i = 0; i < 200; ++i) f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", i}, WebTrace());
  f.platform->Hold(false);
  f.logger->WaitIdle();
  // The blocked send plus the backlog reached the platform; the rest were dropped, not queued.
  EXPECT_EQ(f.platform->Logs().size(), 6u);
}

TEST(FireLog, NothingAfterStop) {
  Fixture f;
  f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", "k"}, WebTrace());
  f.logger->Stop();
  EXPECT_EQ(f.platform->Logs().size(), 1u) << "Stop waits for sends in flight";
  // After Stop an entry is discarded without an error, and both WaitIdle and a second Stop still
  // return.
  f.logger->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", "k"}, WebTrace());
  f.logger->WaitIdle();
  f.logger->Stop();
  EXPECT_EQ(f.platform->Logs().size(), 1u);
}

TEST(Convert, LocalisesTextsRecursively) {
  // The English bundle lacks T on purpose, to exercise the fallback for a single missing text.
  i18n::I18n i18n(std::make_shared<const i18n::Messages>(
      i18n::Messages::Bundles{{"zh", {{"K", "甲{{.v}}"}, {"T", "标题"}}}, {"en", {{"K", "a{{.v}}"}}}}));
  i18n.SetLanguage("pe", "en");
  i18n.SetLanguage("pempty", "");
  nlohmann::json value = {{"k", "K"},
                          {"t", "T"},
                          {"other", "not an id"},
                          {"empty", ""},
                          {"n", 0},
                          {"b", true},
                          {"null", nullptr},
                          {"list", {"K", 1, {{"deep", "T"}}}},
                          {"obj", nlohmann::json::object()}};
  nlohmann::json params = {{"v", 7}};
  // A text is replaced only when it is a message id, at whatever depth it stands in objects and
  // lists; its placeholders are filled from params, so "a{{.v}}" with v = 7 gives a7. Other texts,
  // numbers, booleans, null and empty objects come back as they were.
  nlohmann::json en = i18n.Convert("pe", value, params);
  EXPECT_EQ(en["k"], "a7");
  EXPECT_EQ(en["t"], "标题") << "falls back to Chinese";
  EXPECT_EQ(en["other"], "not an id");
  EXPECT_EQ(en["empty"], "");
  EXPECT_EQ(en["n"], 0);
  EXPECT_EQ(en["b"], true);
  EXPECT_TRUE(en["null"].is_null());
  EXPECT_EQ(en["list"], nlohmann::json({"a7", 1, {{"deep", "标题"}}}));
  EXPECT_EQ(en["obj"], nlohmann::json::object());
  // A project whose language was never set uses the Chinese bundle.
  EXPECT_EQ(i18n.Convert("unknown", value, params)["k"], "甲7");
  EXPECT_EQ(i18n.Convert("pempty", value, params)["k"], "甲7") << "an empty language selects Chinese";
  EXPECT_EQ(value["k"], "K") << "the input is not changed";
}

}  // namespace
}  // namespace ds::oplog
