// Two instances of the service over one metadata database and one Redis, as a platform runs them behind
// a load balancer: a change made through one is what the other answers at once, not after the model
// cache's lifetime (60 s here).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "http/test_client.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

class Instances {
 public:
  Instances() {
    dir_ = fs::temp_directory_path() / ("ds-cache-sync-" + ds::testing::UniqueSuffix());
    fs::create_directories(dir_ / "sources");
    const std::string server = "cache-sync-" + ds::testing::UniqueSuffix(8);
    const std::string database = "{DBType: sqlite3, Sqlite3: {Path: " + (dir_ / "meta.db").string() + "}}";
    const std::string app = "  Sources: {SqliteFolder: " + (dir_ / "sources").string() + "}\n";
    for (const char* name : {"sync-a", "sync-b"}) {
      svcs_.push_back(std::make_unique<ds::testing::ServiceProcess>(ds::testing::ServiceOptions{
          .name = name, .database = database, .app = app, .env = {"App.ServerName=" + server}}));
      if (!svcs_.back()->ok()) error_ += svcs_.back()->error();
    }
  }
  ~Instances() {
    svcs_.clear();
    fs::remove_all(dir_);
  }
  const std::string& error() const { return error_; }

  Reply Call(int i, const std::string& method, const std::string& target, const json& body = nullptr) {
    return Send(svcs_[i]->port(), method, target,
                {{"Authorization", "Bearer " + svcs_[i]->Token("default", "u-sync")},
                 {"Content-Type", "application/json"}},
                body.is_null() ? "" : body.dump());
  }
  // A SQLite source file with one row (a, a * 2), in the folder both instances read.
  std::string SourceFile(const std::string& name = "s.db", int a = 7) {
    const std::string path = (dir_ / "sources" / name).string();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE t (a INTEGER, b INTEGER); INSERT INTO t VALUES (" +
                            std::to_string(a) + ", " + std::to_string(a * 2) + ");";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return path;
  }

 private:
  fs::path dir_;
  std::vector<std::unique_ptr<ds::testing::ServiceProcess>> svcs_;
  std::string error_;
};

json Query(const std::string& sql) {
  return {{"sendType", "query"}, {"rawMode", true}, {"sql", sql}};
}

// Polls `done` on the answers of instance B until it holds or `limit` passes; the time it took.
template <class F>
std::chrono::milliseconds Await(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto start = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(CacheSyncHttpTest, ChangesThroughOneInstanceAreAnsweredByTheOther) {
  Instances s;
  ASSERT_EQ(s.error(), "");
  Reply g = s.Call(0, "POST", "/ds/group",
                   {{"name", "sync-g"},
                    {"type", "db"},
                    {"setting", {{"driverType", "SQLite3"}, {"filePath", s.SourceFile()}}}});
  ASSERT_EQ(g.status, 200) << g.body;
  const std::string group = g.Json().value("InsertedID", "");
  Reply i = s.Call(0, "POST", "/ds/interface",
                   {{"name", "sync-i"},
                    {"key", "sync-i"},
                    {"dataGroup", {{"id", group}}},
                    {"setting", Query("SELECT a FROM t")}});
  ASSERT_EQ(i.status, 200) << i.body;
  const std::string iface = i.Json().value("InsertedID", "");

  // B reads (and keeps) the interface and its group.
  auto data_on_b = [&] {
    return s.Call(1, "POST", "/ds/p/sync-i", json::object()).Json().value("data", json());
  };
  ASSERT_EQ(data_on_b(), json::parse("[[7]]"));
  ASSERT_EQ(data_on_b(), json::parse("[[7]]"));

  // A changes its statement: B runs the new one, well before its copy would expire.
  Reply changed = s.Call(0, "PATCH", "/ds/interface/" + iface, {{"setting", Query("SELECT b FROM t")}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto took = Await([&] { return data_on_b() == json::parse("[[14]]"); });
  EXPECT_EQ(data_on_b(), json::parse("[[14]]"));
  EXPECT_LT(took.count(), 5000);

  // A points the group at another database: B's pooled connection follows.
  Reply moved = s.Call(0, "PATCH", "/ds/group/" + group,
                       {{"setting", {{"driverType", "SQLite3"}, {"filePath", s.SourceFile("s2.db", 8)}}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  took = Await([&] { return data_on_b() == json::parse("[[16]]"); });
  EXPECT_EQ(data_on_b(), json::parse("[[16]]"));
  EXPECT_LT(took.count(), 5000);

  // A deletes the interface: B no longer invokes it.
  Reply deleted = s.Call(0, "DELETE", "/ds/interface/" + iface);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  took = Await([&] { return s.Call(1, "POST", "/ds/p/sync-i", json::object()).status != 200; });
  EXPECT_NE(s.Call(1, "POST", "/ds/p/sync-i", json::object()).status, 200);
  EXPECT_LT(took.count(), 5000);
}

// The other kinds of cached records: a key renamed, a key B had read as missing, a dataset's fields and
// a deleted view. Each change through A is what B answers, well within the cache's lifetime.
TEST(CacheSyncHttpTest, KeysAbsentRowsDatasetsAndViewsFollowTheOtherInstance) {
  Instances s;
  ASSERT_EQ(s.error(), "");
  Reply g = s.Call(0, "POST", "/ds/group",
                   {{"name", "sync-g2"},
                    {"type", "db"},
                    {"setting", {{"driverType", "SQLite3"}, {"filePath", s.SourceFile()}}}});
  ASSERT_EQ(g.status, 200) << g.body;
  const std::string group = g.Json().value("InsertedID", "");
  auto invoke_on_b = [&](const std::string& key) {
    return s.Call(1, "POST", "/ds/p/" + key, json::object());
  };

  // B reads a key nobody has yet (and may keep "missing"); A creates it.
  EXPECT_NE(invoke_on_b("later").status, 200);
  Reply i = s.Call(0, "POST", "/ds/interface",
                   {{"name", "later"},
                    {"key", "later"},
                    {"dataGroup", {{"id", group}}},
                    {"setting", Query("SELECT a FROM t")}});
  ASSERT_EQ(i.status, 200) << i.body;
  const std::string iface = i.Json().value("InsertedID", "");
  EXPECT_LT(Await([&] { return invoke_on_b("later").status == 200; }).count(), 5000);
  EXPECT_EQ(invoke_on_b("later").Json().value("data", json()), json::parse("[[7]]"));

  // A renames the key: the old one stops working on B, the new one works.
  Reply renamed = s.Call(0, "PATCH", "/ds/interface/" + iface, {{"key", "renamed"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_LT(Await([&] { return invoke_on_b("later").status != 200; }).count(), 5000);
  EXPECT_NE(invoke_on_b("later").status, 200);
  EXPECT_EQ(invoke_on_b("renamed").status, 200);

  // A dataset over the table, and a view over it that B previews.
  Reply d = s.Call(0, "POST", "/ds/dataset/table",
                   {{"name", "sync_ds"},
                    {"datasetType", "table"},
                    {"dataSourceId", group},
                    {"syncMode", 1},
                    {"config", {{"table", "t"}}}});
  ASSERT_EQ(d.status, 200) << d.body;
  const std::string dataset = d.Json().value("id", "");
  auto field_names_on_b = [&] {
    std::set<std::string> names;
    const json list = s.Call(1, "GET", "/ds/dataset/field/list/" + dataset).Json();
    for (const auto& f : list.is_array() ? list : list.value("data", json::array()))
      if (f.is_object()) names.insert(f.value("name", ""));
    return names;
  };
  ASSERT_TRUE(field_names_on_b().count("a")) << s.Call(1, "GET", "/ds/dataset/field/list/" + dataset).body;
  Reply custom = s.Call(0, "POST", "/ds/dataset/field/custom/" + dataset,
                        {{"name", "double_a"}, {"type", "int"}, {"expression", "a * 2"}});
  ASSERT_EQ(custom.status, 200) << custom.body;
  {
    EXPECT_LT(Await([&] { return field_names_on_b().count("double_a") == 1; }).count(), 5000)
        << "B still lists the old fields";
  }

  Reply v = s.Call(0, "POST", "/ds/view",
                   {{"name", "sync_view"},
                    {"datasetId", dataset},
                    {"config", {{"fields", {{{"name", "a"}}, {{"name", "b"}}}}, {"noGroupBy", true}}}});
  ASSERT_EQ(v.status, 200) << v.body;
  const std::string view = v.Json().value("id", "");
  auto preview_on_b = [&] { return s.Call(1, "POST", "/ds/view/preview?id=" + view); };
  Reply seen = preview_on_b();
  ASSERT_EQ(seen.status, 200) << seen.body;
  ASSERT_EQ(s.Call(0, "DELETE", "/ds/view/" + view).status, 200);
  EXPECT_LT(Await([&] { return preview_on_b().status != 200; }).count(), 5000)
      << "B still previews a deleted view";
}

// A result B keeps for an interface's lifetime goes when A changes the interface, long before it expires.
TEST(CacheSyncHttpTest, KeptResultsGoWithAChangeOnTheOtherInstance) {
  Instances s;
  ASSERT_EQ(s.error(), "");
  Reply g = s.Call(0, "POST", "/ds/group",
                   {{"name", "sync-g3"},
                    {"type", "db"},
                    {"setting", {{"driverType", "SQLite3"}, {"filePath", s.SourceFile()}}}});
  ASSERT_EQ(g.status, 200) << g.body;
  json kept = Query("SELECT a FROM t");
  kept["cache"] = {{"ttlSec", 600}};
  Reply i = s.Call(0, "POST", "/ds/interface",
                   {{"name", "kept"},
                    {"key", "kept"},
                    {"dataGroup", {{"id", g.Json().value("InsertedID", "")}}},
                    {"setting", kept}});
  ASSERT_EQ(i.status, 200) << i.body;
  auto on_b = [&] { return s.Call(1, "POST", "/ds/p/kept", json::object()); };
  EXPECT_EQ(on_b().Header("x-cache"), "miss");
  Reply hit = on_b();
  EXPECT_EQ(hit.Header("x-cache"), "hit");
  EXPECT_EQ(hit.Json().value("data", json()), json::parse("[[7]]"));

  kept["sql"] = "SELECT b FROM t";
  Reply changed =
      s.Call(0, "PATCH", "/ds/interface/" + i.Json().value("InsertedID", ""), {{"setting", kept}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_LT(Await([&] { return on_b().Json().value("data", json()) == json::parse("[[14]]"); }).count(), 5000)
      << "B still answers its kept result";
}

}  // namespace
