// Names and keys stay unique when requests race: the database decides, and every loser gets the
// catalogue's own duplicate answer (never a storage error). On SQLite, PostgreSQL and MariaDB.
#include "catalog/unique_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog/catalog_fixture.h"
#include "catalog/tables.h"
#include "sqldb/db.h"

namespace ds::catalog {
namespace {

class UniqueNamesTest : public test::CatalogFixture {
 protected:
  // Runs fn(i) for i in [0, n) on n threads released together; returns each call's status.
  std::vector<Status> Race(int n, const std::function<Status(int)>& fn) {
    std::vector<Status> out(n, Ok());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        out[i] = fn(i);
      });
    }
    for (auto& t : threads) t.join();
    return out;
  }

  // Exactly one success; every other status is the duplicate answer on `field`.
  void ExpectOneWinner(const std::vector<Status>& results, int code, const std::string& field) {
    int ok = 0;
    for (const auto& st : results) {
      if (st.ok()) {
        ++ok;
        continue;
      }
      EXPECT_EQ(st.error().Code(), code) << st.error().Text();
      ASSERT_NE(st.error().AsResponse(), nullptr) << st.error().Text();
      EXPECT_EQ(st.error().AsResponse()->field, field);
      EXPECT_EQ(st.error().AsResponse()->status_code, 400);
    }
    EXPECT_EQ(ok, 1);
  }

  int64_t Stored(const metadb::TableDef& table, const nlohmann::json& filter) {
    auto n = db_->FindCount(ctx_, project_, table, metadb::QueryOption::Where(filter));
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }

  DataGroupSchema DbGroup(const std::string& name) {
    DataGroupSchema g;
    g.name = name;
    g.type = "db";
    // Nothing listens on port 1: the source is stored without a connection.
    g.setting = {{"driverType", "MySQL"}, {"ip", "127.0.0.1"}, {"port", 1},
                 {"username", "u"},       {"password", "pw"},  {"dbName", "x"}};
    return g;
  }
};

TEST_P(UniqueNamesTest, ConcurrentCreatesOfOneGroupNameStoreOne) {
  // Half "http" groups (stored directly), half "db" groups (through the data-source lifecycle); the
  // first write of the project also races the creation of its namespace and table.
  auto results = Race(20, [&](int i) {
    DataGroupSchema g = i % 2 ? HttpGroup("same") : DbGroup("same");
    return groups_->Create(ctx_, project_, g, trace_);
  });
  ExpectOneWinner(results, 160010009, "name");
  EXPECT_EQ(Stored(DataGroupTable(), {{"name", "same"}}), 1);
  auto logs = LogKeys();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "DG_CREATE_LOG"), 1) << "losers write no log";
}

TEST_P(UniqueNamesTest, ConcurrentRenamesToOneGroupNameKeepOne) {
  // Rounds of two renames to one new name: an update of an "http" group, a replace of an "http"
  // group and an update of a "db" group, in every pairing.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    DataGroupSchema g = i == 2 ? DbGroup("g" + std::to_string(i)) : HttpGroup("g" + std::to_string(i));
    ASSERT_TRUE(groups_->Create(ctx_, project_, g, trace_).ok());
    ids.push_back(g.id);
  }
  auto rename = [&](int which, const std::string& name) -> Status {
    if (which == 1) return groups_->Replace(ctx_, project_, ids[1], HttpGroup(name), trace_);
    DataGroupSchema change;
    change.name = name;
    return groups_->Update(ctx_, project_, ids[which], change, trace_);
  };
  for (int round = 0; round < 6; ++round) {
    const int a = round % 3, b = (round + 1) % 3;
    const std::string name = "target-" + std::to_string(round);
    auto results = Race(2, [&](int i) { return rename(i == 0 ? a : b, name); });
    ExpectOneWinner(results, 160010009, "name");
    EXPECT_EQ(Stored(DataGroupTable(), {{"name", name}}), 1) << "round " << round;
  }
}

TEST_P(UniqueNamesTest, ConcurrentInterfaceKeysAndNamesStayUnique) {
  DataGroupSchema g = HttpGroup("grp");
  ASSERT_TRUE(groups_->Create(ctx_, project_, g, trace_).ok());
  auto make = [&](const std::string& name, const std::string& key) {
    DataInterfaceSchema s;
    s.name = name;
    s.key = key;
    s.data_group.id = g.id;
    s.setting = {{"method", "GET"}, {"url", "/x"}};
    return s;
  };
  auto same_key = Race(20, [&](int i) {
    DataInterfaceSchema s = make("n" + std::to_string(i), "same-key");
    return interfaces_->Create(ctx_, project_, s, trace_);
  });
  ExpectOneWinner(same_key, 160020011, "key");
  EXPECT_EQ(Stored(DataInterfaceTable(), {{"key", "same-key"}}), 1);

  auto same_name = Race(20, [&](int i) {
    DataInterfaceSchema s = make("same-name", "k" + std::to_string(i));
    return interfaces_->Create(ctx_, project_, s, trace_);
  });
  ExpectOneWinner(same_name, 160010009, "name");
  EXPECT_EQ(Stored(DataInterfaceTable(), {{"name", "same-name"}}), 1);

  // Two renames of different interfaces to one key, then to one name.
  DataInterfaceSchema x = make("x", "kx"), y = make("y", "ky");
  ASSERT_TRUE(interfaces_->Create(ctx_, project_, x, trace_).ok());
  ASSERT_TRUE(interfaces_->Create(ctx_, project_, y, trace_).ok());
  for (int round = 0; round < 4; ++round) {
    const bool by_key = round % 2 == 0;
    const std::string value = "renamed-" + std::to_string(round);
    auto results = Race(2, [&](int i) {
      DataInterfaceSchema change;
      (by_key ? change.key : change.name) = value;
      return interfaces_->Update(ctx_, project_, i == 0 ? x.id : y.id, change, trace_);
    });
    ExpectOneWinner(results, by_key ? 160020011 : 160010009, by_key ? "key" : "name");
    EXPECT_EQ(Stored(DataInterfaceTable(), {{by_key ? "key" : "name", value}}), 1);
  }
}

TEST_P(UniqueNamesTest, StoredDuplicatesStopTheStartUpCheckWithTheirValuesNamed) {
  // Tables written before their keys existed: duplicate group names, duplicate interface keys.
  const bool mysql = GetParam() == "mysql";
  const std::string q = mysql ? "`" : "\"";
  if (GetParam() != "sqlite3") ASSERT_TRUE(db_->CreateDB(ctx_, project_).ok());
  auto exec = [&](const std::string& sql) {
    auto r = db_->ExecRawIn(ctx_, project_, sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  };
  auto table = [&](const std::string& name) { return db_->QualifiedName(project_, name); };
  auto col = [&](const std::string& c) { return q + c + q; };
  exec("CREATE TABLE " + table("data_group") + " (" + col("id") + " varchar(255) PRIMARY KEY, " +
       col("name") + " varchar(255) NOT NULL, " + col("type") + " text)");
  exec("CREATE TABLE " + table("data_interface") + " (" + col("id") + " varchar(255) PRIMARY KEY, " +
       col("name") + " varchar(255) NOT NULL, " + col("key") + " varchar(255) NOT NULL, " + col("dataGroup") +
       " varchar(255) NOT NULL)");
  exec("INSERT INTO " + table("data_group") +
       " VALUES ('g1','twin','http'),('g2','twin','http'),('g3','a','db')");
  exec("INSERT INTO " + table("data_interface") +
       " VALUES ('i1','n1','k','g1'),('i2','n2','k','g1'),('i3','n3','k','g1'),('i4','n4','k4','g1')");

  auto problems = EnsureProjectUniqueNames(*db_, ctx_, project_);
  ASSERT_TRUE(problems.ok()) << problems.error().Text();
  EXPECT_EQ(*problems, (std::vector<std::string>{
                           "项目[" + project_ + "]表[data_group]列[name]: \"twin\"(2行)",
                           "项目[" + project_ + "]表[data_interface]列[key]: \"k\"(3行)",
                       }));
  if (GetParam() == "sqlite3") {
    // The whole start-up check reads every project of the folder; on the shared servers other
    // tests' projects are not this test's to check.
    auto st = EnsureUniqueNames(*db_, ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find("请先改名或删除重复记录"), std::string::npos) << st.error().Text();
    EXPECT_NE(st.error().Text().find("\"twin\"(2行)"), std::string::npos) << st.error().Text();
  }

  // Resolved by the operator: the keys are added (interface names were unique all along) and refuse
  // the next duplicate with the catalogue's answer.
  exec("UPDATE " + table("data_group") + " SET " + col("name") + " = 'twin2' WHERE " + col("id") + " = 'g2'");
  exec("DELETE FROM " + table("data_interface") + " WHERE " + col("id") + " IN ('i2','i3')");
  problems = EnsureProjectUniqueNames(*db_, ctx_, project_);
  ASSERT_TRUE(problems.ok()) << problems.error().Text();
  EXPECT_TRUE(problems->empty());
  if (GetParam() == "sqlite3") EXPECT_TRUE(EnsureUniqueNames(*db_, ctx_).ok());
  auto dup =
      db_->Save(ctx_, project_, DataGroupTable(), {{"id", std::string("g9")}, {"name", std::string("twin")}});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(sqldb::IsDuplicateKey(dup.error())) << dup.error().Text();
  auto renamed = Race(1, [&](int) {
    DataGroupSchema change;
    change.name = "twin";
    return groups_->Update(ctx_, project_, "g2", change, trace_);
  });
  EXPECT_EQ(renamed[0].error().Code(), 160010009);
}

INSTANTIATE_TEST_SUITE_P(Metadata, UniqueNamesTest, ::testing::Values("sqlite3", "postgres", "mysql"));

}  // namespace
}  // namespace ds::catalog
