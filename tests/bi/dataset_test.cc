// The dataset operations of the BI back end against real databases: fixture tables in PostgreSQL and
// MariaDB as external sources, the metadata in SQLite or PostgreSQL (the test parameter).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "bi/bi_fixture.h"
#include "bi/codes.h"
#include "dataset/tables.h"
#include "datasource/bibe_sources.h"
#include "datasource/builtin_source.h"
#include "datasource/connections.h"
#include "i18n/i18n.h"
#include "i18n/messages.h"
#include "oplog/fake_platform.h"
#include "sqldb/db.h"
#include "support/test_env.h"

namespace ds::bi {
namespace {

// A suite name of its own, so that the instantiation at the end applies to the tests here and not
// to others built on the same fixture.
class DatasetTest : public BiTest {};

TEST_P(DatasetTest, CreatesSqlAndTableDatasetsOnBothSources) {
  // The same expectations hold for PostgreSQL and MariaDB, so nothing below may depend on the
  // dialect of the source.
  for (const auto& source : {pg_source_, my_source_}) {
    auto r = Req("sql_" + testing::UniqueSuffix(), "sql", source);
    r.Config.Sql = "SELECT id, name, price FROM items";
    r.ViewName = "ignored";
    DatasetTable d = MustCreate(r);
    // The view name is generated with six characters; the one in the request has no effect.
    EXPECT_EQ(d.ViewName.size(), 6u);
    EXPECT_NE(d.ViewName, "ignored");
    EXPECT_FALSE(d.SQL.empty());
    EXPECT_EQ(d.DataSourceID, source);
    auto fields = Fields(d.ID);
    ASSERT_EQ(fields.size(), 3u);
    // Collected in a set because the test does not fix the order of the fields.
    std::set<std::string> names;
    for (const auto& f : fields) {
      names.insert(f.OriginalName);
      EXPECT_EQ(f.TableId, d.ID);
      // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(f.ID.size(), 36u);
    }
    EXPECT_EQ(names, (std::set<std::string>{"id", "name", "price"}));
    // Only datasets built from other datasets have relations; a plain query has none.
    EXPECT_TRUE(RelationsOf(d.ID).empty());

    DatasetTable t = Table("tbl_" + testing::UniqueSuffix(), "owners", source);
    // The two columns of owners, item_id and owner.
    EXPECT_EQ(Fields(t.ID).size(), 2u);
    auto read = be_->FindDatasetById(Ctx(), project_, t.ID);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->Config.Table, "owners");
    EXPECT_EQ(read->Mode, model::SYNC_Direct);
    EXPECT_EQ(read->Catalog.id, catalog_);
  }
  EXPECT_TRUE(Logged("DST_CREATE_LOG"));

  auto listed = be_->QueryDatasets(Ctx(), project_, {{"dataSourceId", my_source_}});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // The loop made an SQL and a table dataset on each source, four in all, and the filter leaves
  // the two of MariaDB. The source is new in each test, so no other dataset can match.
  EXPECT_EQ(listed->size(), 2u);
}

// Each request is wrong in one way, and the error's code and text are part of the contract.
// Afterwards neither a dataset nor a log entry may be left behind.
TEST_P(DatasetTest, RefusesBadRequestsWithTheirAnswers) {
  auto unnamed = Req("", "sql", pg_source_);
  unnamed.Config.Sql = "SELECT 1";
  auto builtin = Req("dev_" + testing::UniqueSuffix(), "builtin", dataset::kBuiltinDataSourceId);
  builtin.Config.Builtin = dataset::BuiltinConfig{"builtin", "device", nullptr};
  auto api = Req("api_" + testing::UniqueSuffix(), "api", pg_source_);
  auto chart = Req("chart_" + testing::UniqueSuffix(), "chart", pg_source_);
  // Checks that a very long kind with a line break at its end does not find its way into the error
  // text, while the short unknown kind "chart" is quoted there.
  auto huge = Req("huge_" + testing::UniqueSuffix(), std::string(100000, 'x') + "\r\n", pg_source_);
  auto broken = Req("broken_" + testing::UniqueSuffix(), "sql", pg_source_);
  // The table exists but the column does not, so the request passes the checks on its form and
  // fails when the query runs.
  broken.Config.Sql = "SELECT no_such_column FROM items";
  auto nowhere = Req("nowhere_" + testing::UniqueSuffix(), "sql", "no-such-source");
  nowhere.Config.Sql = "SELECT 1";
  struct Case {
    const char* what;
    dataset::DbDatasetCreateReq req;
    int code;
    std::string text;
  } cases[] = {
      {"empty name", unnamed, kCodeDatasetInvalid, "数据集名称为空"},
      {"builtin device", builtin, kCodeDatasetInvalid, "不合规的内置数据集:device"},
      {"api kind", api, 0, "api数据集暂不支持"},
      {"unknown kind", chart, kCodeDatasetInvalid, "数据集类型未知: chart"},
      {"a 100 KB kind is not echoed", huge, kCodeDatasetInvalid, "数据集类型未知"},
      {"unknown source", nowhere, 0, "使用数据源配置无法创建可用连接:no-such-source"},
      {"failing query", broken, 0, ""},
  };
  for (auto& c : cases) {
    auto r = Create(c.req);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Code(), c.code) << c.what << ": " << r.error().Text();
    // The failing query's message comes from the database, so its text is left empty in the table
    // and not compared.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.what;
    }
  }
  // Nothing of the refused requests was stored.
  auto all = be_->QueryDatasets(Ctx(), project_, {{"catalog", catalog_}});
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_TRUE(all->empty());
  // A refused creation must not appear in the operation log either.
  EXPECT_FALSE(Logged("DST_CREATE_LOG"));
}

// A name fills at most its column (50 characters, not bytes), on every metadata database alike: a longer
// one is refused before anything is stored, at creation and at an edit.
TEST_P(DatasetTest, NamesLongerThanTheirColumnAreRefused) {
  // Builds the longest name allowed. For 50, the 9 starting bytes grow by 47 three-byte characters
  // to 150 bytes, which is 56 characters; then six are cut off, leaving 50 characters in 132
  // bytes. Cutting 3 bytes at a time removes whole characters, so the text stays valid UTF-8.
  auto named = [](size_t chars) {
    std::string name = "n" + testing::UniqueSuffix(8);  // 9 characters
    while (name.size() < chars * 3) name += "名";       // three bytes each
    while (dataset::NameTooLong(name)) name.resize(name.size() - 3);
    return name;
  };
  const std::string fits = named(50);
  auto r = Req(fits, "sql", pg_source_);
  r.Config.Sql = "SELECT id FROM items";
  DatasetTable d = MustCreate(r);
  auto read = be_->FindDatasetById(Ctx(), project_, d.ID);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->Name, fits);

  // One character more, 51 in all, is the smallest name that must be refused.
  auto longer = Req(fits + "x", "sql", pg_source_);
  longer.Config.Sql = "SELECT id FROM items";
  auto refused = Create(longer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), kCodeDatasetInvalid) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(), "数据集名称过长: 最多50个字符");

  // Query stays unset, so this edit is a pure rename and the refusal can only concern the name.
  dataset::DatasetEditReq edit;
  edit.ProjectId = project_;
  edit.DatasetId = d.ID;
  edit.Name = fits + "x";
  auto edited = be_->EditDataset(Ctx(), trace_, edit);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().Code(), kCodeDatasetInvalid) << edited.error().Text();
  auto after = be_->FindDatasetById(Ctx(), project_, d.ID);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->Name, fits);
}

TEST_P(DatasetTest, NamesAreUniquePerCatalogueAlsoUnderConcurrentCreates) {
  const std::string name = "dup_" + testing::UniqueSuffix();
  Table(name, "items", pg_source_);
  auto again = Req(name, "table", pg_source_);
  // Another table than the first dataset's, so the name is the only thing the two have in common.
  again.Config.Table = "owners";
  auto dup = Create(again);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Code(), kCodeNameTaken);
  // A creation reports the field as "name", a clashing rename as "catalog-name"; callers can tell
  // the two apart.
  EXPECT_EQ(dup.error().AsResponse()->field, "name");
  EXPECT_EQ(dup.error().Text(), "存在1个同名数据集，请保证数据集名称唯一");

  // The same name in another catalogue is fine.
  again.Catalog.id = catalog_ + "_other";
  EXPECT_TRUE(Create(again).ok());

  // Concurrent creates of one new name: exactly one wins, every loser gets the duplicate answer.
  const std::string raced = "race_" + testing::UniqueSuffix();
  std::vector<std::future<Result<DatasetTable>>> runs;
  for (int i = 0; i < 4; ++i) {
    auto r = Req(raced, "table", pg_source_);
    r.Config.Table = "items";
    // launch::async gives each creation its own thread; the default policy could defer them to
    // get() and run them one after another, with no race. The request is captured by value because
    // r ends with the loop body.
    runs.push_back(std::async(std::launch::async, [this, r] { return Create(r); }));
  }
  int won = 0;
  for (auto& f : runs) {
    auto r = f.get();
    if (r.ok()) {
      ++won;
    } else {
      // A loser must get the ordinary answer for a taken name, not a raw constraint or locking
      // error from the metadata database.
      EXPECT_EQ(r.error().Code(), kCodeNameTaken) << r.error().Text();
    }
  }
  EXPECT_EQ(won, 1);
  // Counts what is stored as well, since the answers alone would not show a second row.
  auto stored = be_->QueryDatasets(Ctx(), project_, {{"name", raced}});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 1u);
}

TEST_P(DatasetTest, CreatesAUnionOfTwoTableDatasetsWithItsDependencies) {
  DatasetTable items = Table("items_" + testing::UniqueSuffix(), "items", pg_source_);
  DatasetTable owners = Table("owners_" + testing::UniqueSuffix(), "owners", pg_source_);
  auto r = UnionReq("union_" + testing::UniqueSuffix(), items, owners);
  r.DataSourceId = my_source_;  // ignored: a union's source follows from its datasets
  DatasetTable u = MustCreate(r);
  // The source comes from the two table datasets on PostgreSQL, not from the MariaDB source in the
  // request.
  EXPECT_EQ(u.DataSourceID, pg_source_);
  EXPECT_EQ(u.Mode, model::SYNC_Direct);
  EXPECT_NE(u.SQL.find("JOIN"), std::string::npos) << u.SQL;
  EXPECT_EQ(Fields(u.ID).size(), 4u);
  // A multiset, so that a dependency stored twice would make the comparison fail.
  std::multiset<std::string> deps;
  for (const auto& rel : RelationsOf(u.ID)) deps.insert(rel.Dependency);
  EXPECT_EQ(deps, (std::multiset<std::string>{items.ID, owners.ID}));

  // Datasets of two direct sources cannot be joined.
  DatasetTable maria = Table("maria_" + testing::UniqueSuffix(), "owners", my_source_);
  // Both sources are direct and differ, so there is no single database in which the join could
  // run.
  auto mixed = Create(UnionReq("mixed_" + testing::UniqueSuffix(), items, maria));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Code(), kCodeUnionSources);
}

TEST_P(DatasetTest, EditsNameOnlyOrReplacesTheQueryConfiguration) {
  DatasetTable items = Table("items_" + testing::UniqueSuffix(), "items", pg_source_);
  DatasetTable owners = Table("owners_" + testing::UniqueSuffix(), "owners", pg_source_);
  DatasetTable u = MustCreate(UnionReq("union_" + testing::UniqueSuffix(), items, owners));
  // Taken before any edit, as the reference for which field ids survive.
  const auto before = Fields(items.ID);
  // A view on the items dataset, to see it marked.
  const std::string view_id = dataset::NewUuid();
  // The view is written straight to the metadata table, since the test needs just a row that
  // refers to the dataset.
  ASSERT_TRUE(db_->Save(Ctx(), project_, dataset::DatasetViewTable(),
                        {{"id", view_id}, {"datasetId", items.ID}, {"config", "{}"}, {"name", "v"}})
                  .ok());

  // Name only: no query, fields untouched, nothing marked.
  dataset::DatasetEditReq rename;
  rename.ProjectId = project_;
  rename.DatasetId = items.ID;
  rename.Name = "renamed_" + testing::UniqueSuffix();
  auto renamed = be_->EditDataset(Ctx(), trace_, rename);
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(renamed->Name, rename.Name);
  auto after_rename = Fields(items.ID);
  ASSERT_EQ(after_rename.size(), before.size());
  // The same id shows that the fields were kept and not deleted and written anew.
  EXPECT_EQ(after_rename[0].ID, before[0].ID);
  EXPECT_TRUE(Stored(u.ID).Corrupt.empty());

  // Renaming onto the name of another dataset of the catalogue is refused.
  rename.Name = owners.Name;
  auto clash = be_->EditDataset(Ctx(), trace_, rename);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Code(), kCodeNameTaken);
  EXPECT_EQ(clash.error().AsResponse()->field, "catalog-name");

  // A new table: fields replaced with new ids, view and dependent union marked, sql updated.
  dataset::DatasetEditReq config;
  config.ProjectId = project_;
  config.DatasetId = items.ID;
  // Setting Query turns the edit from a rename into a replacement of the query configuration.
  config.Query = dataset::DataQueryConfig{};
  config.Query->DatasetType = "table";
  config.Query->Config.Table = "owners";
  config.Query->DataSourceID = pg_source_;
  auto edited = be_->EditDataset(Ctx(), trace_, config);
  ASSERT_TRUE(edited.ok()) << edited.error().Text();
  EXPECT_EQ(edited->Config.Table, "owners");
  // The view name survives the change while the SQL is generated afresh.
  EXPECT_EQ(edited->ViewName, items.ViewName);
  EXPECT_NE(edited->SQL, items.SQL);
  auto replaced = Fields(items.ID);
  // The owners table has two columns where items had three, so the old field list cannot have
  // stayed.
  ASSERT_EQ(replaced.size(), 2u);
  for (const auto& f : replaced) EXPECT_NE(f.ID, before[0].ID);
  // The mark names the dataset whose change caused it, so the union carries the id of items and
  // not its own.
  EXPECT_EQ(Stored(u.ID).Corrupt, "dataset:" + items.ID);
  auto view = db_->FindByID(Ctx(), project_, dataset::DatasetViewTable(), view_id);
  // Two checks before the double dereference below: the lookup worked, and it found a row.
  ASSERT_TRUE(view.ok() && *view);
  EXPECT_EQ(metadb::GetString(**view, "corrupt"), "dataset:" + items.ID);
  EXPECT_TRUE(Logged("DST_UPDATE_LOG"));
}

// A query edit whose new query fails leaves the dataset, its fields, its dependents and their marks as
// they were.
TEST_P(DatasetTest, AQueryEditThatFailsChangesNothing) {
  DatasetTable items = Table("items_" + testing::UniqueSuffix(), "items", pg_source_);
  DatasetTable owners = Table("owners_" + testing::UniqueSuffix(), "owners", pg_source_);
  DatasetTable u = MustCreate(UnionReq("union_" + testing::UniqueSuffix(), items, owners));
  // Copies from before the edit, to compare with afterwards.
  const auto fields = Fields(items.ID);
  const auto relations = RelationsOf(u.ID);

  dataset::DatasetEditReq edit;
  edit.ProjectId = project_;
  edit.DatasetId = items.ID;
  edit.Query = dataset::DataQueryConfig{};
  edit.Query->DatasetType = "table";
  // A random name that no table has, so the edit is well formed and fails only when the source is
  // asked for the table.
  edit.Query->Config.Table = "no_such_table_" + testing::UniqueSuffix();
  edit.Query->DataSourceID = pg_source_;
  auto r = be_->EditDataset(Ctx(), trace_, edit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), kCodeSqlBuild) << r.error().Text();

  const DatasetTable stored = Stored(items.ID);
  // The stored record must still show the old table and SQL: a failed edit may not save the new
  // configuration first.
  EXPECT_EQ(stored.Config.Table, "items");
  EXPECT_EQ(stored.SQL, items.SQL);
  const auto after = Fields(items.ID);
  ASSERT_EQ(after.size(), fields.size());
  // Equal ids in equal order rule out that the fields were deleted and then written again.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].ID, fields[i].ID);
  EXPECT_EQ(RelationsOf(u.ID).size(), relations.size());
  // Dependents may be marked only once the new query has succeeded; otherwise the union would
  // count as corrupt with nothing changed beneath it.
  EXPECT_TRUE(Stored(u.ID).Corrupt.empty());
}

// The guards of an edit, and the edits that replace no query.
TEST_P(DatasetTest, EditGuardsAndEditsWithoutANewQuery) {
  DatasetTable items = Table("items_" + testing::UniqueSuffix(), "items", pg_source_);
  const auto fields = Fields(items.ID);
  // The configuration items was created with, so each case below differs from the stored state
  // only in what it sets itself. Mode is left at its default.
  auto query = [&] {
    dataset::DataQueryConfig q;
    q.DatasetType = "table";
    q.Config.Table = "items";
    q.DataSourceID = pg_source_;
    return q;
  };
  // nullopt means that the edit brings no query; the name is left empty in every case.
  auto edit = [&](std::optional<dataset::DataQueryConfig> q) {
    dataset::DatasetEditReq e;
    e.ProjectId = project_;
    e.DatasetId = items.ID;
    e.Query = std::move(q);
    return be_->EditDataset(Ctx(), trace_, e);
  };

  // Scheduled synchronisation is only for the built-in source.
  auto scheduled = query();
  // The source is an ordinary external one, so the scheduled mode alone causes the refusal.
  scheduled.Mode = model::SYNC_Cron;
  auto refused = edit(scheduled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "暂不支持定时同步");

  // A query configuration with nothing to query is refused.
  auto empty = query();
  // The kind remains "table", but no table is named, so nothing is left to query.
  empty.Config.Table.clear();
  auto blank = edit(empty);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Code(), kCodeDatasetInvalid) << blank.error().Text();

  // Nothing to change, and the same query in another mode: no query runs, the fields stay.
  auto unchanged = edit(std::nullopt);
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().Text();
  auto same = query();
  // Table and source equal the stored ones, so this counts as a change of mode and not as a new
  // query.
  same.Mode = model::SYNC_Direct;
  auto mode_only = edit(same);
  ASSERT_TRUE(mode_only.ok()) << mode_only.error().Text();
  EXPECT_EQ(Stored(items.ID).Mode, model::SYNC_Direct);
  const auto after = Fields(items.ID);
  ASSERT_EQ(after.size(), fields.size());
  // A run of the query would have replaced the fields with new ids, so unchanged ids show that
  // none took place.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].ID, fields[i].ID);
  EXPECT_EQ(Stored(items.ID).SQL, items.SQL);
}

// A union whose new tree comes without a source or mode takes them from its datasets again.
TEST_P(DatasetTest, AnEditedUnionReinheritsSourceAndMode) {
  DatasetTable items = Table("items_" + testing::UniqueSuffix(), "items", pg_source_);
  DatasetTable owners = Table("owners_" + testing::UniqueSuffix(), "owners", pg_source_);
  DatasetTable u = MustCreate(UnionReq("union_" + testing::UniqueSuffix(), items, owners));
  // Only the Config of this request is used; no dataset is created from it, and its name is
  // dropped.
  auto tree = UnionReq("again_" + testing::UniqueSuffix(), items, owners);
  dataset::DatasetEditReq edit;
  edit.ProjectId = project_;
  edit.DatasetId = u.ID;
  edit.Query = dataset::DataQueryConfig{};
  edit.Query->DatasetType = "union";
  edit.Query->Config = tree.Config;
  // A tree with the parent's fields only: a new query, so the configuration is replaced.
  edit.Query->Config.Union->Fields.pop_back();
  // The query names neither source nor mode, so the values checked below must be derived from the
  // two datasets again.
  auto r = be_->EditDataset(Ctx(), trace_, edit);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const DatasetTable stored = Stored(u.ID);
  EXPECT_EQ(stored.DataSourceID, pg_source_);
  EXPECT_EQ(stored.Mode, model::SYNC_Direct);
  EXPECT_EQ(stored.DatasetType, "union");
  // The root lost name, its last field: one field from items and two from owners remain, where the
  // union had four before.
  EXPECT_EQ(Fields(u.ID).size(), 3u);
}

// Deletion does not cascade upwards: a union that uses the deleted dataset stays, with a mark that
// names what is missing.
TEST_P(DatasetTest, DeletingADependencyMarksAndKeepsTheUnion) {
  DatasetTable items = Table("items_" + testing::UniqueSuffix(), "items", pg_source_);
  DatasetTable owners = Table("owners_" + testing::UniqueSuffix(), "owners", pg_source_);
  DatasetTable u = MustCreate(UnionReq("union_" + testing::UniqueSuffix(), items, owners));

  auto deleted = be_->DeleteDatasetTable(Ctx(), trace_, project_, owners.ID);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(deleted->ID, owners.ID);
  EXPECT_EQ(Stored(u.ID).Corrupt, "dataset:" + owners.ID);
  EXPECT_EQ(RelationsOf(u.ID).size(), 2u);  // the union still names what it was built from
  // The deleted dataset's fields must be gone too. The id "x" belongs to no dataset and adds
  // nothing to the result.
  auto f = fields_->FindDSFieldsByDsIds(Ctx(), project_, {owners.ID, "x"});
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->empty());
  auto gone = be_->FindDatasetById(Ctx(), project_, owners.ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Code(), kCodeDatasetMissing);
  // A second deletion is reported as a missing dataset and does not pass as a success.
  auto again = be_->DeleteDatasetTable(Ctx(), trace_, project_, owners.ID);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Code(), kCodeDatasetMissing);
  EXPECT_TRUE(Logged("DST_DELETE_LOG"));

  // A union whose only dataset is gone has nothing to join.
  ASSERT_TRUE(be_->DeleteDatasetTable(Ctx(), trace_, project_, items.ID).ok());
  // The union names just the deleted items dataset, so the refusal comes from the missing dataset
  // and not from a join between sources.
  auto lone = Req("lone_" + testing::UniqueSuffix(), "union", "");
  lone.Config.Union = dataset::UnionConfig{};
  lone.Config.Union->Dataset = items.ID;
  auto r = Create(lone);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "关联数据集依赖的数据集不存在");
}

// An import stores the dataset as given, SQL included, without asking the source. It carries the
// mark "migrate" afterwards, and its view name is derived from its id.
TEST_P(DatasetTest, ImportsWithoutRunningAQuery) {
  DatasetTable t;
  // The caller chooses the id, and the dataset is found under it below.
  t.ID = dataset::NewUuid();
  t.Name = "imported_" + testing::UniqueSuffix();
  t.DatasetType = "sql";
  t.DataSourceID = pg_source_;
  t.Mode = model::SYNC_Direct;
  t.Config.Sql = "SELECT * FROM no_such_table";  // never run
  t.SQL = "SELECT kept";
  t.Catalog.id = catalog_;
  DatasetField f;
  // The field has no id and no dataset id; that Fields(t.ID) finds it shows the import ties it to
  // the dataset.
  f.OriginalName = "a";
  f.Name = "A";
  f.BiType = model::FT_Int;
  ASSERT_TRUE(be_->DumpDataset(Ctx(), project_, t, {f}).ok());
  auto read = be_->FindDatasetById(Ctx(), project_, t.ID);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->Corrupt, "migrate");
  EXPECT_EQ(read->SQL, "SELECT kept");
  // The expected name is the id with its hyphens turned into underscores: "ab-cd" would give
  // "ab_cd".
  EXPECT_EQ(read->ViewName, [&] {
    std::string v = t.ID;
    std::replace(v.begin(), v.end(), '-', '_');
    return v;
  }());
  auto fields = Fields(t.ID);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Name, "A");
  EXPECT_EQ(fields[0].BiType, model::FT_Int);

  // The same name again, and an unknown kind: refused, nothing stored.
  t.ID = dataset::NewUuid();
  // The id is new, so the name is the only thing that can clash.
  auto dup = be_->DumpDataset(Ctx(), project_, t, {});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Code(), kCodeNameTaken);
  // Now the name is free again and the unknown kind is the only fault left.
  t.Name += "_x";
  t.DatasetType = "chart";
  auto unknown = be_->DumpDataset(Ctx(), project_, t, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "数据集类型未知: chart");
  EXPECT_FALSE(be_->FindDatasetById(Ctx(), project_, t.ID).ok());
}

// The first argument says whether the dataset must run on its own source. With true, a scheduled
// query on an ordinary source gets a handler; with false the same configuration is refused.
TEST_P(DatasetTest, PreparesHandlersByModeAndSource) {
  dataset::DataQueryConfig c;
  c.DatasetType = "sql";
  c.Config.Sql = "SELECT id FROM items";
  c.DataSourceID = pg_source_;
  c.Mode = model::SYNC_Cron;
  // A scheduled dataset on an ordinary source runs on its own source only when that is required.
  auto own = be_->PrepareHandler(true, project_, c);
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_FALSE((*own)->IsBlank());
  auto scheduled = be_->PrepareHandler(false, project_, c);
  ASSERT_FALSE(scheduled.ok());
  EXPECT_EQ(scheduled.error().Text(), "暂不支持定时同步");
  // Empty configurations give a blank handler.
  for (const char* kind : {"sql", "chart", ""}) {
    // With nothing configured the kind does not matter: even "chart", which a creation refuses as
    // unknown, gives a blank handler and no error.
    dataset::DataQueryConfig empty;
    empty.DatasetType = kind;
    auto blank = be_->PrepareHandler(true, project_, empty);
    ASSERT_TRUE(blank.ok()) << kind;
    EXPECT_TRUE((*blank)->IsBlank()) << kind;
  }
  // Kinds are read case-insensitively.
  c.Mode = model::SYNC_Direct;
  c.Config.Table = "items";
  // Config still holds the SQL from above as well as the table; the kind decides which of them is
  // used.
  c.DatasetType = "Table";
  EXPECT_TRUE(be_->PrepareHandler(true, project_, c).ok());
}

TEST_P(DatasetTest, CreatesABuiltinDatasetInTheProjectSchema) {
  // With SQLite there is no such schema, so the test is skipped there and reported as such.
  if (GetParam() != "postgres")
    GTEST_SKIP() << "the platform tables live in a schema named after the project";
  // Creates the schema named after the project, which must exist before the table below; TearDown
  // drops both.
  ASSERT_TRUE(db_->CreateDB(Ctx(), project_).ok());
  ASSERT_TRUE(
      db_->ExecRaw(Ctx(), "CREATE TABLE \"" + project_ + "\".warning (id INTEGER, level VARCHAR(10))").ok());
  auto r = Req("warn_" + testing::UniqueSuffix(), "builtin", dataset::kBuiltinDataSourceId);
  r.Config.Builtin = dataset::BuiltinConfig{"builtin", "warning", nullptr};
  DatasetTable d = MustCreate(r);
  // The request asks for direct mode, but a builtin dataset is stored as scheduled.
  EXPECT_EQ(d.Mode, model::SYNC_Cron);
  // The generated SQL must name the project's schema, or it would read a table of the same name
  // elsewhere.
  EXPECT_NE(d.SQL.find(project_), std::string::npos) << d.SQL;
  // The two columns of the table created above, id and level.
  EXPECT_EQ(Fields(d.ID).size(), 2u);
}

// Each test runs once per metadata database. The last argument puts the parameter itself into the
// test name; that works because both values consist of letters and digits, which GoogleTest
// requires of such names.
INSTANTIATE_TEST_SUITE_P(Metadata, DatasetTest, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ds::bi
