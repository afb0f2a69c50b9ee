#include "common/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ds::log {
namespace {

TEST(LogRecordTest, TextRecordCarriesContextFieldsInFixedOrder) {
  Options o;
  Context c;
  c.group = "g";
  c.module = "分组管理";
  c.otel_trace_id = std::string(32, 'a');
  c.trace_id = "t1";
  c.project_id = "p1";
  std::string line = FormatRecord(o, Level::kInfo, &c, "hello world", "T");
  EXPECT_EQ(line, "time=T level=INFO msg=\"hello world\" trace_id=t1 traceId=" + std::string(32, 'a') +
                      " logType=__syslog__ service=data-source module=分组管理 projectId=p1 group=g");
}

TEST(LogRecordTest, JsonRecordWithoutContextHasOnlyTimeLevelMsg) {
  Options o;
  o.format = "json";
  auto j = nlohmann::json::parse(FormatRecord(o, Level::kError, nullptr, "a\"b", "T"));
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["msg"], "a\"b");
}

TEST(LogRecordTest, ProjectFallsBackToSyslogProjectAndServiceToLogger) {
  Options o;
  o.format = "json";
  o.syslog_project_id = "sys";
  Context c;
  auto j = nlohmann::ordered_json::parse(FormatRecord(o, Level::kWarn, &c, "m", "T"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "logType", "service", "projectId"}));
  EXPECT_EQ(j["service"], "data-source");
  EXPECT_EQ(j["projectId"], "sys");
}

TEST(LogLevelTest, ConfigLevels) {
  struct Row {
    int in;
    Level out;
  };
  for (auto [in, out] :
       {Row{0, Level::kError}, Row{2, Level::kError}, Row{3, Level::kWarn}, Row{4, Level::kInfo},
        Row{5, Level::kDebug}, Row{9, Level::kInfo}, Row{-1, Level::kInfo}}) {
    EXPECT_EQ(LevelFromConfig(in), out) << in;
  }
}

}  // namespace
}  // namespace ds::log
