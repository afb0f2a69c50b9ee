// The view store and the view operations on each metadata database: create, change, delete and list
// with their answers and operation-log entries, and names that stay unique per catalogue when
// creates and renames race.
#include <future>

#include "dataset/rows.h"
#include "dataset/tables.h"
#include "view/codes.h"
#include "view/view_fixture.h"

namespace ds::view::test {
namespace {

// Starts every call on its own thread, lets them go together and counts those that succeed; every
// other one must have the duplicate answer (with `field` when given).
int RaceWinners(const std::vector<std::function<Result<DatasetView>()>>& calls, const std::string& field) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::future<Result<DatasetView>>> runs;
  for (const auto& call : calls) {
    runs.push_back(std::async(std::launch::async, [call, gate] {
      gate.wait();
      return call();
    }));
  }
  go.set_value();
  int ok = 0;
  for (auto& r : runs) {
    auto v = r.get();
    if (v.ok()) {
      ++ok;
      continue;
    }
    EXPECT_EQ(v.error().Code(), kCodeNameTaken) << v.error().Text();
    EXPECT_EQ(v.error().AsResponse()->status_code, 400);
    EXPECT_EQ(v.error().AsResponse()->field, field);
  }
  return ok;
}

class ViewStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    metadb::Dialect d = metadb::Dialect::kSQLite;
    metadb::ParseDialect(GetParam(), &d);
    env_ = std::make_unique<ViewEnv>(d);
    ASSERT_TRUE(env_->ready);
    dataset_ = env_->ImportedDataset();
    ASSERT_FALSE(dataset_.empty());
  }

  Result<DatasetView> Create(const std::string& name, const std::string& catalog = "") {
    return env_->views->SaveView(ViewEnv::Ctx(), env_->trace, env_->CreateReq(dataset_, name, catalog));
  }
  DatasetView MustCreate(const std::string& name, const std::string& catalog = "") {
    auto v = Create(name, catalog);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : DatasetView{};
  }
  Result<DatasetView> Update(const std::string& id, const json& body) {
    ViewUpdateReq req = body.get<ViewUpdateReq>();
    req.ProjectId = env_->project;
    req.ViewId = id;
    return env_->views->UpdateView(ViewEnv::Ctx(), env_->trace, req);
  }
  std::vector<DatasetView> Named(const std::string& name) {
    auto list = env_->views->QueryViews(ViewEnv::Ctx(), env_->project, {{"name", name}});
    EXPECT_TRUE(list.ok()) << list.error().Text();
    return list.ok() ? *list : std::vector<DatasetView>{};
  }

  std::unique_ptr<ViewEnv> env_;
  std::string dataset_;
};

TEST_P(ViewStoreTest, CreatesReadsListsAndKeepsTheConfigAsSaved) {
  auto req = env_->CreateReq(dataset_, "sales by region", "cat1");
  req.Config = json{
      {"fields", {{{"name", "amount"}, {"alias", "合计"}, {"option", {{"aggregator", "SUM"}}}}}},
      {"group", {"region"}},
      {"drill", {"product", "color"}},
      {"echartType", "bar"},
      {"limit",
       10}}.get<QueryParam>();
  req.Style = {{"color", "red"}};
  req.Order = 2.5;
  auto made = env_->views->SaveView(ViewEnv::Ctx(), env_->trace, req);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->ID.size(), 36u);
  EXPECT_TRUE(env_->Logged("DV_CREATE_LOG"));

  // Read past the cache: the stored row gives back what was saved, drill included.
  auto listed = env_->views->QueryViews(ViewEnv::Ctx(), env_->project, {{"id", made->ID}});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  const json stored = listed->front();
  EXPECT_EQ(stored["config"], json(req.Config));
  EXPECT_EQ(stored["config"]["drill"], json::array({"product", "color"}));
  EXPECT_EQ(stored["style"], req.Style);
  EXPECT_EQ(stored["catalog"]["id"], "cat1");
  EXPECT_EQ(stored["order"], 2.5);
  EXPECT_EQ(stored["datasetId"], dataset_);
  EXPECT_FALSE(stored.contains("corrupt"));
  EXPECT_FALSE(stored.contains("nameKey"));

  auto got = env_->views->FindViewById(ViewEnv::Ctx(), env_->project, made->ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(json(*got)["config"], stored["config"]);
  auto missing = env_->views->FindViewById(ViewEnv::Ctx(), env_->project, "no-such-view");
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_TRUE(missing->ID.empty());
}

TEST_P(ViewStoreTest, RefusesWhatCannotBeCreated) {
  auto no_dataset =
      env_->views->SaveView(ViewEnv::Ctx(), env_->trace, env_->CreateReq("no-such-dataset", "v"));
  ASSERT_FALSE(no_dataset.ok());
  EXPECT_EQ(no_dataset.error().Code(), kCodeMissing);
  EXPECT_EQ(no_dataset.error().Text(), "未找到查询视图依赖数据集:no-such-dataset");
  EXPECT_TRUE(Named("v").empty());

  auto no_project = env_->CreateReq(dataset_, "v");
  no_project.ProjectId.clear();
  auto refused = env_->views->SaveView(ViewEnv::Ctx(), env_->trace, no_project);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "projectId is empty");

  MustCreate("twin", "a");
  MustCreate("twin", "b");  // another catalogue
  auto dup = Create("twin", "a");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Code(), kCodeNameTaken);
  EXPECT_EQ(dup.error().Text(), "存在1个同名视图，请保证视图名称唯一");
  EXPECT_EQ(Named("twin").size(), 2u);
  EXPECT_FALSE(env_->Logged("DV_UPDATE_LOG"));
}

TEST_P(ViewStoreTest, ChangesNameCatalogueOrderAndConfig) {
  DatasetView a = MustCreate("a", "c1");
  DatasetView b = MustCreate("b", "c2");

  // Its own name again: the view itself is not counted.
  auto same = Update(a.ID, {{"name", "a"}});
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_EQ(same->Name, "a");
  EXPECT_EQ(same->Catalog.id, "c1");

  // Into the catalogue where "b" lives: refused with the field form, nothing changed.
  auto clash = Update(a.ID, {{"name", "b"}, {"catalog", {{"id", "c2"}}}});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Code(), kCodeNameTaken);
  EXPECT_EQ(clash.error().AsResponse()->field, "catalog-name");
  EXPECT_EQ(clash.error().Text(), "同目录下存在1个同名数据集:catalog=c2, name=b");
  EXPECT_EQ(Named("a").size(), 1u);

  // Only the order: the name stays, lastEdit moves.
  auto moved = Update(a.ID, {{"order", 7}});
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->Order, 7.0);
  EXPECT_EQ(moved->Name, "a");
  EXPECT_GE(moved->UpdatedAt, a.CreatedAt);

  // Only a name: checked against (and kept in) the current catalogue; "b" is in c2, so "b" is free in c1.
  auto renamed = Update(a.ID, {{"name", "b"}, {"config", {{"echartType", "pie"}}}});
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(renamed->Name, "b");
  EXPECT_EQ(renamed->Catalog.id, "c1");
  EXPECT_EQ(renamed->Config.EchartType, "pie");
  auto cached = env_->views->FindViewById(ViewEnv::Ctx(), env_->project, a.ID);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Name, "b");

  // Nothing to change: only the id comes back, nothing is written.
  auto nothing = Update(b.ID, json::object());
  ASSERT_TRUE(nothing.ok()) << nothing.error().Text();
  EXPECT_EQ(nothing->ID, b.ID);
  EXPECT_TRUE(nothing->Name.empty());

  auto gone = Update("no-such-view", {{"name", "x"}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "被修改的视图不存在:no-such-view");
  EXPECT_TRUE(env_->Logged("DV_UPDATE_LOG"));
}

TEST_P(ViewStoreTest, DeletesOnce) {
  DatasetView v = MustCreate("doomed");
  auto del = env_->views->DeleteView(ViewEnv::Ctx(), env_->project, env_->trace, v.ID);
  ASSERT_TRUE(del.ok()) << del.error().Text();
  EXPECT_EQ(del->ID, v.ID);
  EXPECT_TRUE(env_->Logged("DV_DELETE_LOG"));
  auto again = env_->views->DeleteView(ViewEnv::Ctx(), env_->project, env_->trace, v.ID);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Code(), kCodeMissing);
  EXPECT_EQ(again.error().Text(), "被删除的视图不存在");
  auto read = env_->views->FindViewById(ViewEnv::Ctx(), env_->project, v.ID);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->ID.empty());
}

TEST_P(ViewStoreTest, ConcurrentCreatesOfOneNameStoreExactlyOne) {
  constexpr int kRuns = 12;
  std::vector<std::function<Result<DatasetView>()>> calls(kRuns, [this] { return Create("race", "c"); });
  EXPECT_EQ(RaceWinners(calls, ""), 1);
  EXPECT_EQ(Named("race").size(), 1u);
}

TEST_P(ViewStoreTest, ConcurrentRenamesToOneNameChangeExactlyOne) {
  constexpr int kViews = 12;
  std::vector<std::string> ids;
  for (int i = 0; i < kViews; ++i) ids.push_back(MustCreate("v" + std::to_string(i), "c").ID);
  std::vector<std::function<Result<DatasetView>()>> calls;
  for (const auto& id : ids) calls.push_back([this, id] { return Update(id, {{"name", "target"}}); });
  EXPECT_EQ(RaceWinners(calls, "catalog-name"), 1);
  EXPECT_EQ(Named("target").size(), 1u);
}

// A rename that reaches the name key while another transaction holds the same name uncommitted: its
// count saw nothing, the key makes it wait and then refuses it, and it gets the duplicate answer.
TEST_P(ViewStoreTest, ARenameBehindAnUncommittedRenameGetsTheDuplicateAnswer) {
  if (GetParam() == "sqlite3") GTEST_SKIP() << "SQLite runs write transactions one at a time";
  DatasetView a = MustCreate("a", "c");
  DatasetView b = MustCreate("b", "c");
  metadb::Client& db = env_->db();
  const std::string project = env_->project;
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return db.Transaction(ViewEnv::Ctx(), project, [&](metadb::Client& tx) -> Status {
      auto n = tx.Update(ViewEnv::Ctx(), project, dataset::DatasetViewTable(), a.ID,
                         {{"name", std::string("target")},
                          {dataset::kNameKeyColumn, dataset::DatasetNameKey("c", "target")}});
      if (!n.ok()) return n.error();
      held.set_value();
      released.wait();
      return Ok();
    });
  });
  held.get_future().wait();
  auto rename = std::async(std::launch::async, [&] { return Update(b.ID, {{"name", "target"}}); });
  // The rename's UPDATE of the name key is under way (PostgreSQL: waiting for a lock; MariaDB shows
  // a row-lock wait as a statement still "Updating").
  const std::string waits =
      db.dialect() == metadb::Dialect::kPostgres
          ? "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%" + project +
                "%dataset_view%nameKey%'"
          : "SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'Updating' AND INFO LIKE '%" +
                project + "%dataset_view%nameKey%'";
  const bool waiting = WaitFor([&] {
    auto rows = db.QueryRaw(ViewEnv::Ctx(), waits);
    return rows.ok() && !rows->empty();
  });
  release.set_value();
  ASSERT_TRUE(holder.get().ok());
  ASSERT_TRUE(waiting) << "the second rename never waited on the name key";
  auto r = rename.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), kCodeNameTaken) << r.error().Text();
  EXPECT_EQ(r.error().AsResponse()->field, "catalog-name");
  EXPECT_EQ(r.error().Text(), "同目录下存在1个同名数据集:catalog=c, name=target");
  EXPECT_EQ(Named("target").size(), 1u);
  EXPECT_EQ(Named("b").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Metadata, ViewStoreTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ds::view::test
