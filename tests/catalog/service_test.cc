// The data-group and data-interface services on real metadata databases (SQLite and PostgreSQL), with
// the real data-source lifecycle and connection pool; the platform's log service is an in-memory fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "catalog/catalog_fixture.h"
#include "catalog/object_id.h"
#include "catalog/secrets.h"

namespace ds::catalog {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture; it gives these tests a suite name of their own, so they can be
// instantiated with their own list of databases.
class CatalogServiceTest : public test::CatalogFixture {};

// One group is taken through its whole life, and the steps build on each other: the cache, the
// token and the log are checked against what the earlier calls left behind.
TEST_P(CatalogServiceTest, HttpGroupLifecycleWithNameChecksCacheAndLog) {
  // Nothing has been written to this project yet. Querying it must give an empty list, not an
  // error about missing storage.
  auto empty = groups_->Query(ctx_, project_, {});
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->items.empty());

  DataGroupSchema g = HttpGroup("weather");
  ASSERT_TRUE(groups_->Create(ctx_, project_, g, trace_).ok());
  EXPECT_EQ(g.id.size(), 24u);
  // Placed by hand, so that the update further down can be seen to remove it.
  tokens_->Set(project_, g.id, "tok", std::chrono::seconds(60));

  struct Bad {
    std::string name;
    int code;
  };
  // Blank names are refused with a code of their own, also when they consist of full-width or
  // no-break spaces. A taken name gets the duplicate code. Both point the client at the "name"
  // field.
  for (const auto& b : {Bad{"weather", 160010009}, Bad{"   ", 160010008}, Bad{"\u3000\u3000", 160010008},
                        Bad{"\u00a0", 160010008}}) {
    DataGroupSchema dup = HttpGroup(b.name);
    auto st = groups_->Create(ctx_, project_, dup, trace_);
    ASSERT_FALSE(st.ok()) << b.name;
    EXPECT_EQ(st.error().Code(), b.code);
    EXPECT_EQ(st.error().AsResponse()->field, "name");
  }

  // A setting that is not an object is never stored: every later read of the group would fail.
  DataGroupSchema text_setting = HttpGroup("text-setting");
  text_setting.setting = "not an object";
  auto refused = groups_->Create(ctx_, project_, text_setting, trace_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), 160010012);
  EXPECT_EQ(refused.error().AsResponse()->field, "setting");
  // Update checks the shape as well. The list is empty on purpose: it must be refused as a list,
  // not skipped as if no setting had been sent.
  DataGroupSchema list_setting;
  list_setting.setting = nlohmann::json::array();
  EXPECT_EQ(groups_->Update(ctx_, project_, g.id, list_setting, trace_).error().Code(), 160010012);

  auto got = groups_->Get(ctx_, project_, g.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->name, "weather");
  // The peek of the I/O thread: true only for the cached row of this project's id.
  EXPECT_TRUE(groups_->Cached(project_, g.id));
  EXPECT_FALSE(groups_->Cached(project_ + "-other", g.id));
  EXPECT_FALSE(groups_->Cached(project_, "000000000000000000000000"));
  EXPECT_EQ(got->setting["baseUrl"], "http://127.0.0.1:1");
  EXPECT_FALSE(got->create_time.empty());
  // The cached row (nanoseconds) and the database row (its own precision) read as the same text.
  auto listed = groups_->Query(ctx_, project_, metadb::QueryOption::Where({{"id", g.id}}));
  // Both conditions are needed before items[0] is read below: the query succeeded and found
  // exactly one row.
  ASSERT_TRUE(listed.ok() && listed->items.size() == 1u);
  EXPECT_EQ(listed->items[0].create_time, got->create_time);
  EXPECT_EQ(got->create_time.find('.'), std::string::npos) << got->create_time;

  // A partial update without type: the stored type decides; the cached row is dropped.
  DataGroupSchema change;
  change.remark = "changed";
  ASSERT_TRUE(groups_->Update(ctx_, project_, g.id, change, trace_).ok());
  EXPECT_FALSE(groups_->Cached(project_, g.id)) << "a change must make the next read load";
  EXPECT_EQ(groups_->Get(ctx_, project_, g.id)->remark, "changed");
  EXPECT_EQ(groups_->Get(ctx_, project_, g.id)->name, "weather");
  EXPECT_FALSE(tokens_->Get(project_, g.id).has_value()) << "a change must drop the group's token";

  // Unlike Update, Replace writes the whole group: the remark was "changed" and becomes empty
  // because this schema has none.
  DataGroupSchema whole = HttpGroup("weather2");
  ASSERT_TRUE(groups_->Replace(ctx_, project_, g.id, whole, trace_).ok());
  got = groups_->Get(ctx_, project_, g.id);
  EXPECT_EQ(got->name, "weather2");
  EXPECT_EQ(got->remark, "");
  // An empty name is refused here, whereas in Update it would mean that the name stays.
  DataGroupSchema no_name = HttpGroup("");
  EXPECT_EQ(groups_->Replace(ctx_, project_, g.id, no_name, trace_).error().Code(), 160010008);

  auto filtered = groups_->Query(ctx_, project_, metadb::QueryOption::Where({{"type", "http"}}));
  ASSERT_EQ(filtered->items.size(), 1u);

  // The Get after the Replace has filled the cache again. Without this check, the one after Delete
  // could pass just because nothing was cached.
  ASSERT_TRUE(groups_->Cached(project_, g.id));
  ASSERT_TRUE(groups_->Delete(ctx_, project_, g.id, trace_).ok());
  EXPECT_FALSE(groups_->Cached(project_, g.id));
  // Get reports a missing group as success with an empty id, so callers must test the id. Delete
  // and Replace answer with an error instead.
  EXPECT_TRUE(groups_->Get(ctx_, project_, g.id)->id.empty()) << "a missing group reads as an empty one";
  EXPECT_EQ(groups_->Delete(ctx_, project_, g.id, trace_).error().Code(), 100030002);
  EXPECT_EQ(groups_->Replace(ctx_, project_, g.id, HttpGroup("x"), trace_).error().Code(), 100030002);

  // Each entry is sent by its own background task: one of each, in no fixed order.
  auto keys = LogKeys();
  std::sort(keys.begin(), keys.end());
  // Exactly four entries, one for each kind of change that succeeded. The refused creates, the
  // refused update and the failed replaces and second delete above must not add one.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"DG_CREATE_LOG", "DG_DELETE_LOG", "DG_REPLACE_LOG", "DG_UPDATE_LOG"}));
}

TEST_P(CatalogServiceTest, DbGroupsGoThroughTheDataSourceLifecycle) {
  // Reachable: an SQLite file (sources never create one); unreachable: nothing listens on port 1.
  std::ofstream(dir_ / "ext.db").close();
  DataGroupSchema ok;
  // The id sent by the client is not kept: after Create it is a canonical UUID. Groups of type
  // "db" get this form, while the "http" group in the test above got 24 characters.
  ok.id = "abc";
  ok.name = "local-sqlite";
  ok.type = "db";
  // The file made above is empty, which SQLite accepts as a valid database without tables, so the
  // connection can be opened.
  ok.setting = {{"driverType", "SQLite3"}, {"filePath", (dir_ / "ext.db").string()}};
  ASSERT_TRUE(groups_->Create(ctx_, project_, ok, trace_).ok());
  EXPECT_TRUE(IsCanonicalUUID(ok.id)) << ok.id;
  EXPECT_TRUE(pool_->LoadConnection(project_, ok.id).has_value());

  DataGroupSchema down;
  down.name = "down-mysql";
  down.type = "db";
  down.setting = {{"driverType", "MySQL"}, {"ip", "127.0.0.1"},       {"port", 1},
                  {"username", "u"},       {"password", "secret-pw"}, {"dbName", "x"}};
  // An unreachable server does not stop the group from being stored; the pool simply holds no
  // connection for it.
  ASSERT_TRUE(groups_->Create(ctx_, project_, down, trace_).ok());
  EXPECT_FALSE(pool_->LoadConnection(project_, down.id).has_value());
  auto stored = groups_->Get(ctx_, project_, down.id);
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->type, "db");
  EXPECT_EQ(stored->setting.value("password", ""), "secret-pw");  // the service keeps secrets; answers mask

  // An unknown type is refused with its own code, and the empty list at the end shows that no row
  // was left behind.
  DataGroupSchema bad;
  bad.name = "bad-type";
  bad.type = "ftp";
  auto st = groups_->Create(ctx_, project_, bad, trace_);
  EXPECT_EQ(st.error().Code(), 160010015);

  // Deleting by filter has to go through the data-source lifecycle as well. Removing only the rows
  // would leave the connection of the first group in the pool.
  ASSERT_TRUE(groups_->DeleteMany(ctx_, project_, metadb::QueryOption::Where({{"type", "db"}})).ok());
  EXPECT_FALSE(pool_->LoadConnection(project_, ok.id).has_value());
  EXPECT_TRUE(groups_->Query(ctx_, project_, {})->items.empty());
}

// Interfaces are looked up by id and by key, and each answer carries its group. The test therefore
// changes the interface and the group in turn and checks that neither is answered from an outdated
// row.
TEST_P(CatalogServiceTest, InterfacesKeysCacheAndGroupLookup) {
  DataGroupSchema g = HttpGroup("grp");
  ASSERT_TRUE(groups_->Create(ctx_, project_, g, trace_).ok());

  DataInterfaceSchema a;
  a.name = "a";
  a.key = "k-a";
  a.data_group.id = g.id;
  a.setting = {{"method", "GET"}, {"url", "/x"}};
  a.variable_schema = nlohmann::json::array({{{"paramKey", "p"}}});
  ASSERT_TRUE(interfaces_->Create(ctx_, project_, a, trace_).ok());

  // The group id must be present but is not checked for existence: this create succeeds, while the
  // row with an empty group below is refused.
  DataInterfaceSchema orphan;
  orphan.name = "orphan";
  orphan.key = "k-o";
  orphan.data_group.id = "000000000000000000000000";
  ASSERT_TRUE(interfaces_->Create(ctx_, project_, orphan, trace_).ok());

  struct Bad {
    std::string name, key, group;
    int code;
    std::string field;
  };
  // The first row names another group and is still refused, so a key must be unique beyond its own
  // group. A taken name uses the same code as for groups, but a blank name has one of its own for
  // interfaces. The field tells the client which input to correct.
  for (const auto& b :
       {Bad{"b", "k-a", "other", 160020011, "key"}, Bad{"b", "  ", g.id, 160020010, "key"},
        Bad{"a", "k-b", g.id, 160010009, "name"}, Bad{"b", "k-b", "", 160020017, "dataGroup"},
        Bad{"b", "\u3000", g.id, 160020010, "key"}, Bad{"\u00a0\u3000", "k-b", g.id, 160020008, "name"}}) {
    DataInterfaceSchema s;
    s.name = b.name;
    s.key = b.key;
    s.data_group.id = b.group;
    auto st = interfaces_->Create(ctx_, project_, s, trace_);
    ASSERT_FALSE(st.ok()) << b.key;
    EXPECT_EQ(st.error().Code(), b.code) << b.key;
    EXPECT_EQ(st.error().AsResponse()->field, b.field) << b.key;
  }

  auto by_key = interfaces_->GetByKey(ctx_, project_, "k-a");
  ASSERT_TRUE(by_key.ok()) << by_key.error().Text();
  EXPECT_EQ(by_key->id, a.id);
  EXPECT_EQ(by_key->data_group.name, "grp");  // the full group is attached
  EXPECT_EQ(by_key->variable_schema[0]["paramKey"], "p");

  // After an update the lookups by id and by the former key read the database again.
  DataInterfaceSchema change;
  change.key = "k-a2";
  ASSERT_TRUE(interfaces_->Update(ctx_, project_, a.id, change, trace_).ok());
  EXPECT_EQ(interfaces_->Get(ctx_, project_, a.id)->key, "k-a2");
  // An interface answers from memory only while its row and its group's row are both cached.
  EXPECT_TRUE(interfaces_->Cached(project_, a.id));
  // Only the group changes here. The interface's own row is untouched, yet it no longer counts as
  // cached, because its answer includes the group.
  DataGroupSchema group_change;
  group_change.remark = "changed";
  ASSERT_TRUE(groups_->Update(ctx_, project_, g.id, group_change, trace_).ok());
  EXPECT_FALSE(interfaces_->Cached(project_, a.id)) << "the group must be read again";
  EXPECT_EQ(interfaces_->Get(ctx_, project_, a.id)->data_group.remark, "changed");
  EXPECT_TRUE(interfaces_->Cached(project_, a.id));
  // The former key finds nothing, and as with groups this is a success with an empty id.
  EXPECT_TRUE(interfaces_->GetByKey(ctx_, project_, "k-a")->id.empty());
  EXPECT_EQ(interfaces_->GetByKey(ctx_, project_, "k-a2")->id, a.id);

  // Two interfaces are stored and only one belongs to this group, so a single result shows that
  // the filter was applied.
  auto of_group = interfaces_->Query(ctx_, project_, metadb::QueryOption::Where({{"dataGroupId", g.id}}));
  ASSERT_TRUE(of_group.ok()) << of_group.error().Text();
  ASSERT_EQ(of_group->items.size(), 1u);
  EXPECT_EQ(of_group->items[0].data_group.name, "grp");
  auto all = interfaces_->Query(ctx_, project_, {});
  ASSERT_EQ(all->items.size(), 2u);
  // The query asks for no order, so the orphan is found by its id instead of its position.
  for (const auto& s : all->items) {
    if (s.id == orphan.id) {
      // A group that cannot be found leaves just its id in the answer. The list still succeeds, so
      // one dangling reference does not hide the other interfaces.
      EXPECT_EQ(nlohmann::json(s.data_group), nlohmann::json({{"id", orphan.data_group.id}}));
    }
  }

  // Delete has to drop the cached row for both ways of lookup, by id and by key. The second Delete
  // shows that a missing interface is an error.
  ASSERT_TRUE(interfaces_->Delete(ctx_, project_, a.id, trace_).ok());
  EXPECT_FALSE(interfaces_->Cached(project_, a.id));
  EXPECT_TRUE(interfaces_->GetByKey(ctx_, project_, "k-a2")->id.empty());
  EXPECT_EQ(interfaces_->Delete(ctx_, project_, a.id, trace_).error().Code(), 100030002);
  auto keys = LogKeys();
  // Counts are used because the group's entries are in the same log. The two creates are "a" and
  // the orphan; the six refused ones and the failed second delete add nothing.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "IF_CREATE_LOG"), 2);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "IF_UPDATE_LOG"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "IF_DELETE_LOG"), 1);
}

INSTANTIATE_TEST_SUITE_P(Metadata, CatalogServiceTest, ::testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace ds::catalog
