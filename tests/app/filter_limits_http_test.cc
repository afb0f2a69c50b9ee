// Filter texts of requests against the real data-service (SQLite metadata, a SQLite file as the
// external source, the stand-in platform): the relative times of view filters are read in one bounded
// pass. A live view preview whose "between" value is "now", 100 000 blanks and "-1d" (a 100 KB body)
// used to overflow the stack of a recursive std::regex and kill the process with SIGSEGV. Every request
// here must be answered cleanly and leave the process serving.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "http/test_client.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

class FilterLimitsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ds::testing::ServiceProcess(
        {.name = "filter-limits", .app = "  Sources: {SqliteFolder: $DIR/data/sources}\n"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
  }
  static void TearDownTestSuite() {
    if (svc_) {
      EXPECT_EQ(svc_->Stop(), 0) << "the service did not stop cleanly";
    }
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(svc_ != nullptr && svc_->ok());
    auth_ = {{"Authorization", "Bearer " + svc_->Token("default", "u-limits")},
             {"Content-Type", "application/json"}};
  }
  void TearDown() override {
    // Whatever a test sent, the process is alive and answering.
    EXPECT_EQ(svc_->process().Wait(std::chrono::seconds(1)), -1) << "the service ended:\n"
                                                                 << svc_->Output().substr(0, 4000);
    EXPECT_EQ(Call("GET", "/ds/group").status, 200);
  }

  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return Send(svc_->port(), method, target, auth_, body.is_null() ? "" : body.dump());
  }

  // A table "events" (id, at) in a SQLite file of the source folder: row 1 an hour ago, row 2 in 2000,
  // as local date-time texts (the bounds of "between" are local RFC 3339 texts).
  static std::string MakeEventsFile() {
    const fs::path folder = svc_->dir() / "data" / "sources";
    fs::create_directories(folder);
    const std::string path = (folder / ("events-" + ds::testing::UniqueSuffix() + ".db")).string();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE events (id INTEGER PRIMARY KEY, at TEXT);"
        "INSERT INTO events VALUES (1, strftime('%Y-%m-%dT%H:%M:%S', 'now', '-1 hour', 'localtime'));"
        "INSERT INTO events VALUES (2, '2000-01-01T00:00:00');";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    return path;
  }

  // A "db" group over the file and a table dataset over "events"; the dataset's id.
  // `file`: where the database file is, when asked.
  std::string EventsDataset(std::string* file = nullptr) {
    const std::string path = MakeEventsFile();
    if (file) *file = path;
    Reply g = Call("POST", "/ds/group",
                   {{"name", "events-" + ds::testing::UniqueSuffix()},
                    {"type", "db"},
                    {"setting", {{"driverType", "SQLite3"}, {"filePath", path}}}});
    EXPECT_EQ(g.status, 200) << g.body;
    const std::string source = g.Json().value("InsertedID", "");
    Reply d = Call("POST", "/ds/dataset/table",
                   {{"name", "events_" + ds::testing::UniqueSuffix()},
                    {"datasetType", "table"},
                    {"dataSourceId", source},
                    {"syncMode", 1},
                    {"config", {{"table", "events"}}}});
    EXPECT_EQ(d.status, 200) << d.body;
    return d.Json().value("id", "");
  }

  // The body of a view over the dataset whose filter is one "between" on "at".
  static json ViewBody(const std::string& dataset, const std::string& between) {
    return {{"name", "limits_" + ds::testing::UniqueSuffix()},
            {"datasetId", dataset},
            {"config",
             {{"fields", {{{"name", "id"}}, {{"name", "at"}}}},
              {"noGroupBy", true},
              {"where", {{{{"name", "at"}, {"op", "between"}, {"value", between}}}}}}}};
  }

  // The ids (first column) of the rows of a preview.
  static json Ids(const Reply& r) {
    json ids = json::array();
    for (const auto& row : r.Json().value("data", json::array())) ids.push_back(row.at(0));
    return ids;
  }

  static inline ds::testing::ServiceProcess* svc_ = nullptr;
  ds::http::testing::HeaderList auth_;
};

TEST_F(FilterLimitsHttpTest, HugeRelativeBetweenInAViewPreviewIsAnsweredCleanly) {
  const std::string dataset = EventsDataset();
  ASSERT_FALSE(dataset.empty());

  // The same condition in its short form reaches the filter: the row of 2000 is outside the last day.
  const json both = json::array({1, 2});
  Reply control = Call("POST", "/ds/view/preview?mode=live", ViewBody(dataset, "now - 1d"));
  ASSERT_EQ(control.status, 200) << control.body;
  EXPECT_EQ(Ids(control), json::array({1})) << control.body;
  // Blanks the grammar allows, up to the bound, read the same.
  Reply blanks = Call("POST", "/ds/view/preview?mode=live",
                      ViewBody(dataset, "now" + std::string(200, ' ') + "-\t\n 1 d"));
  ASSERT_EQ(blanks.status, 200) << blanks.body;
  EXPECT_EQ(Ids(blanks), json::array({1})) << blanks.body;

  // 100 KB of blanks: no reading at all. As any condition that cannot be rendered, it is left out of
  // the view's filter (both rows come back); the answer is clean and the process lives on.
  const std::string huge = "now" + std::string(100000, ' ') + "-1d";
  for (const char* op : {"between", "notbetween"}) {
    json body = ViewBody(dataset, huge);
    body["config"]["where"][0][0]["op"] = op;
    Reply r = Call("POST", "/ds/view/preview?mode=live", body);
    ASSERT_EQ(r.status, 200) << op << ": " << r.body.substr(0, 300);
    EXPECT_EQ(Ids(r), both) << op << ": " << r.body.substr(0, 300);
  }

  // Saved with that filter, the view previews by id the same way.
  Reply made = Call("POST", "/ds/view", ViewBody(dataset, huge));
  ASSERT_EQ(made.status, 200) << made.body.substr(0, 300);
  const std::string id = made.Json().value("id", "");
  Reply saved = Call("POST", "/ds/view/preview?id=" + id);
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
  EXPECT_EQ(Ids(saved), both) << saved.body.substr(0, 300);
  EXPECT_EQ(Call("DELETE", "/ds/view/" + id).status, 200);
}

// A preview the database refuses says so in the view's own words, with the database's reason: the
// text the message catalogue keeps for this code (written for the gRPC request check) does not replace it.
TEST_F(FilterLimitsHttpTest, AFailedPreviewKeepsItsOwnMessage) {
  std::string file;
  const std::string dataset = EventsDataset(&file);
  // The table goes away behind the dataset's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE events", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Reply r = Call("POST", "/ds/view/preview?mode=live", ViewBody(dataset, "now - 1d"));
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json().value("code", 0), 160070007) << r.body;
  EXPECT_EQ(r.Json().value("message", "").rfind("数据集预览: ", 0), 0u) << r.body;
  EXPECT_NE(r.Json().value("message", "").find("events"), std::string::npos) << r.body;
}

}  // namespace
