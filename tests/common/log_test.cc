/*
 * Checks how a log record is laid out as text and as JSON, how configured numbers map to levels,
 * and how old files are removed when the log rotates. The record and level tests call pure
 * formatting functions with a fixed time text. The rotation test instead goes through the
 * process-wide logger, so it has to set it up, flush it and put it back.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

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
  // ordered_json keeps the keys as they stand in the text; plain json sorts them, which would hide
  // a wrong order.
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

TEST(LogFileTest, AgedRotatedFilesGoAtEveryRotation) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and remove_all clears what an earlier process with
  // the same id left.
  const fs::path dir = fs::temp_directory_path() / ("ds-log-age-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Options o;
  o.level = 4;
  o.output = "file";
  o.output_file = (dir / "ds.log").string();
  o.rotation_size_mb = 1;
  o.rotation_count = 20;
  o.max_age_days = 1;
  ASSERT_TRUE(ds::log::Setup(o));
  // Appears after start-up, as a file left by an earlier rotation would age meanwhile.
  const fs::path old = dir / "ds.old.log";
  std::ofstream(old) << "old\n";
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(72));
  const fs::path young = dir / "ds.young.log";
  std::ofstream(young) << "young\n";
  const std::string line(1000, 'x');
  // 1200 messages of 1000 bytes make 1,200,000 bytes, past the 1,048,576 of one file but well
  // short of a second.
  for (int i = 0; i < 1200; ++i) Write(Level::kInfo, nullptr, line);  // more than 1 MiB: one rotation
  Flush();
  EXPECT_TRUE(fs::exists(dir / "ds.1.log")) << "the log did not rotate";
  EXPECT_FALSE(fs::exists(old)) << "an aged file survived the rotation";
  EXPECT_TRUE(fs::exists(young));
  // Default options take the logger off the file before its directory is deleted.
  ds::log::Setup(Options{});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ds::log
