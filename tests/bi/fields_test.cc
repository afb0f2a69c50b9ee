// The field and preview operations of the BI back end against real databases: fixture tables in
// PostgreSQL and MariaDB as external sources, the metadata in SQLite or PostgreSQL (the test parameter).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "bi/bi_fixture.h"
#include "bi/codes.h"

namespace ds::bi {
namespace {

// Creates, changes, deletes, reloads and previews dataset fields through the BI back end and
// compares the answers with what is stored and logged. The fixture's helpers build requests and
// source tables; most tests make a table, register it as a dataset, change it through the service
// and then read the field list again. Columns are addressed by field id, so a test reads the
// fields first and puts the ids into its expressions and updates. Log counts are taken through a
// helper that waits for the log writer, and effects that follow a preview's answer are polled. One
// derived fixture runs with SQL debugging on.
class FieldsTest : public BiTest {
 protected:
  // A table of its own in both fixture databases, so tests that change tables never meet.
  std::string OwnTable(const std::string& prefix, const std::string& columns) {
    // The suffix keeps the name unique, and both databases get the same name, so a test can loop
    // over the two sources with a single table string.
    const std::string name = prefix + "_" + testing::UniqueSuffix();
    for (const char* driver : {"postgres", "mysql"})
      ExecExternal(driver, {"CREATE TABLE " + name + " " + columns});
    return name;
  }
  // Builds a creation request whose expression refers to columns as [field id]. The declared type
  // is fixed to Float, so a test can tell it apart from the type the database reports. A col_index
  // of 0 means no position is asked for.
  dataset::FieldCreateReq Computed(const DatasetTable& d, const std::string& name,
                                   const std::string& expression, int64_t col_index = 0) {
    dataset::FieldCreateReq r;
    r.ProjectId = project_;
    r.TableId = d.ID;
    r.Name = name;
    r.Expression = expression;
    r.BiType = model::FT_Float;
    r.ColIndex = col_index;
    return r;
  }
  // Names only the field; the caller then sets what should change. Settings left unset stay as
  // stored, as when a column is unchecked and keeps its name.
  dataset::FieldUpdateBasic Change(const std::string& id) {
    dataset::FieldUpdateBasic u;
    u.FieldId = id;
    return u;
  }
  // Returns how many fields were changed. A failed call is reported here and gives -1, which no
  // expected count equals, so the caller's comparison fails too.
  int64_t Batch(const DatasetTable& d, std::vector<dataset::FieldUpdateBasic> updates) {
    auto n = be_->UpdateBatchFields(Ctx(), trace_, {d.ID, project_, std::move(updates)});
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }
  // Returns the first match, or nullptr when there is none. The pointer leads into the given
  // vector and must not be used after that vector is gone.
  const DatasetField* ByName(const std::vector<DatasetField>& fields, const std::string& name) {
    for (const auto& f : fields)
      if (f.Name == name) return &f;
    return nullptr;
  }
  // Entries the platform received for the key, as their parameter maps.
  std::vector<json> LogsOf(const std::string& key) {
    // Entries may still be on their way when the service call returns. Without this wait a count
    // could come out too low, and a check for no entries could pass too early.
    oplog_->WaitIdle();
    std::vector<json> out;
    // The key is searched in the whole serialized entry, so it may stand at any depth.
    for (const auto& l : platform_->Logs())
      if (l.entry.dump().find(key) != std::string::npos) out.push_back(l.entry);
    return out;
  }
  // An unsaved "sql" configuration in direct mode.
  dataset::PreviewReq LiveReq(const std::string& source, const std::string& sql) {
    dataset::PreviewReq r;
    r.ProjectId = project_;
    r.DatasetType = "sql";
    r.DataSourceID = source;
    r.Mode = model::SYNC_Direct;
    r.Config.Sql = sql;
    return r;
  }
  // An imported dataset: no query runs, the record is marked "migrate".
  DatasetTable Import(const std::string& source, const std::string& type, const std::string& sql_or_table,
                      std::vector<DatasetField> fields, model::SyncMode mode = model::SYNC_Direct) {
    // This local record is what the caller gets back, not a copy read from the metadata. Marks set
    // while importing, such as "migrate", have to be read through the service. The text goes to
    // Config.Table for type "table" and to Config.Sql for every other type.
    DatasetTable t;
    // The id is chosen here because DumpDataset answers only a status; the caller needs it to find
    // the dataset again.
    t.ID = dataset::NewUuid();
    t.Name = "imported_" + testing::UniqueSuffix();
    t.DatasetType = type;
    t.DataSourceID = source;
    t.Mode = mode;
    (type == "table" ? t.Config.Table : t.Config.Sql) = sql_or_table;
    t.Catalog.id = catalog_;
    auto st = be_->DumpDataset(Ctx(), project_, t, std::move(fields));
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return t;
  }
  // A field as an import delivers it, without an id. For a calculated field the name is also its
  // expression, because OriginalName holds the expression there.
  static DatasetField Column(const std::string& name, int64_t col, bool calculated = false) {
    DatasetField f;
    f.OriginalName = name;
    f.Name = name;
    f.ColIndex = col;
    f.Checked = true;
    f.Calculated = calculated;
    return f;
  }
};

// Tests that only make sense with the SQL debug switch on.
class PreviewDebugTest : public FieldsTest {
 protected:
  // Googletest runs the constructor before SetUp, so the switch is already on when the setup steps
  // run.
  PreviewDebugTest() { sql_debug_ = true; }
};

TEST_P(FieldsTest, ComputedFieldsComeAfterEveryColumnOnBothSources) {
  // Seven columns give the positions 0 to 6, which makes the numbers of the computed fields below
  // predictable.
  const std::string wide = OwnTable("wide", "(c1 INT, c2 INT, c3 INT, c4 INT, c5 INT, c6 INT, c7 INT)");
  for (const char* driver : {"postgres", "mysql"})
    ExecExternal(driver, {"INSERT INTO " + wide + " VALUES (1, 2, 3, 4, 5, 6, 7)"});
  for (const auto& source : {pg_source_, my_source_}) {
    DatasetTable d = Table("wide_" + testing::UniqueSuffix(), wide, source);
    auto fields = Fields(d.ID);
    ASSERT_EQ(fields.size(), 7u);
    const std::string c2 = FieldId(fields, "c2");

    auto first = be_->CreateCustomField(Ctx(), trace_, Computed(d, "double", "[" + c2 + "] * 2"));
    ASSERT_TRUE(first.ok()) << first.error().Text();
    // The value fits 10000 plus the seven existing fields plus one; the second computed field,
    // with eight before it, gets 10009. The large offset keeps computed fields behind the columns.
    EXPECT_EQ(first->ColIndex, 10008);
    // With no position asked for, the user's position takes the value of ColIndex.
    EXPECT_EQ(first->UserColIdx, 10008);
    EXPECT_TRUE(first->Calculated);
    EXPECT_TRUE(first->Checked);
    EXPECT_EQ(first->OriginalName, "[" + c2 + "] * 2");
    EXPECT_EQ(first->BiType, model::FT_Float);
    // The request says Float, but an integer column times 2 is an integer to the database. BiType
    // keeps the request's choice while OriginalBIType records the finding.
    EXPECT_EQ(first->OriginalBIType, model::FT_Int) << "described by the test query";
    EXPECT_EQ(first->ID.size(), 36u);

    // A requested position is kept as it is, even where a column already sits.
    auto second = be_->CreateCustomField(Ctx(), trace_, Computed(d, "plus", "[" + c2 + "] + 1", 3));
    ASSERT_TRUE(second.ok()) << second.error().Text();
    // Asking for position 3 affects UserColIdx alone; ColIndex still takes the next computed
    // number.
    EXPECT_EQ(second->ColIndex, 10009);
    EXPECT_EQ(second->UserColIdx, 3);

    auto listed = be_->FieldsByTable(Ctx(), project_, d.ID);
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    EXPECT_EQ(listed->size(), 9u);

    // The stored expressions run in the preview, after the columns.
    auto p = be_->DatasetPreview(Ctx(), project_, d.ID);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_EQ(p->Fields.size(), 9u);
    EXPECT_EQ(p->Fields[7].Name, "double");
    ASSERT_EQ(p->Data.size(), 1u);
    // The only row holds c2 = 2, so index 7 gives 2 * 2 = 4 and index 8 gives 2 + 1 = 3. Indexes 0
    // to 6 are the table's columns.
    EXPECT_EQ(p->Data[0][7], 4);
    EXPECT_EQ(p->Data[0][8], 3);
  }
  // Two fields on each of two sources make four entries.
  EXPECT_EQ(LogsOf("DF_CREATE_LOG").size(), 4u);
}

TEST_P(FieldsTest, RefusedComputedFieldsStoreNothing) {
  DatasetTable d = Table("items_" + testing::UniqueSuffix(), "items", pg_source_);
  auto before = Fields(d.ID);
  ASSERT_EQ(before.size(), 3u);
  // One column unchecked: the test query checks and unchecks columns on its own copy only.
  auto u = Change(FieldId(before, "name"));
  u.Checked = false;
  ASSERT_EQ(Batch(d, {u}), 1);

  // Each case gives one broken request with the expected code, the request field blamed and the
  // start of the message. The field is empty when the error belongs to no single input.
  struct Case {
    const char* what;
    dataset::FieldCreateReq req;
    int code;
    std::string field;
    std::string text;
  } cases[] = {
      {"no name", Computed(d, "", "1"), kCodeFieldEmpty, "name", "字段为空"},
      {"no expression", Computed(d, "x", ""), kCodeFieldEmpty, "expression", "字段为空"},
      {"rejected by the database", Computed(d, "x", "no_such_function(1)"), kCodeFieldCreate, "",
       "验证字段配置出错:"},
      {"unknown dataset",
       [&] {
         auto r = Computed(d, "x", "1");
         r.TableId = dataset::NewUuid();
         return r;
       }(),
       kCodeFieldCreate, "", "查询所属数据集出错:"},
  };
  for (const auto& c : cases) {
    auto out = be_->CreateCustomField(Ctx(), trace_, c.req);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error().Code(), c.code) << c.what << ": " << out.error().Text();
    ASSERT_TRUE(out.error().IsResponse()) << c.what;
    EXPECT_EQ(out.error().AsResponse()->field, c.field) << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message may carry the database's own words, which differ between versions.
    EXPECT_EQ(out.error().AsResponse()->message.rfind(c.text, 0), 0u)
        << c.what << ": " << out.error().AsResponse()->message;
  }
  auto after = Fields(d.ID);
  ASSERT_EQ(after.size(), 3u);
  // The column "name" must still be unchecked and the two others checked; a check state leaking
  // out of the test query would show here.
  for (const auto& f : after) EXPECT_EQ(f.Checked, f.OriginalName != "name") << f.OriginalName;
  // The second id belongs to no dataset and adds no fields, so the count stays at three.
  auto stored = fields_->FindDSFieldsByDsIds(Ctx(), project_, {d.ID, dataset::NewUuid()});  // past the cache
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 3u);
  for (const auto& f : *stored) EXPECT_EQ(f.Checked, f.OriginalName != "name") << f.OriginalName;
  EXPECT_TRUE(LogsOf("DF_CREATE_LOG").empty());
}

// Importing runs no query, which allows field lists that creation from a source would not give:
// one with computed fields only and one that is empty. Both are refused, each with its own
// message.
TEST_P(FieldsTest, DatasetsWithoutColumnsTakeNoComputedField) {
  DatasetTable computed_only =
      Import(pg_source_, "sql", "SELECT 1 AS one", {Column("1 + 1", 10001, true), Column("2", 10002, true)});
  auto all = be_->CreateCustomField(Ctx(), trace_, Computed(computed_only, "x", "3"));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Text(), "数据集[" + computed_only.Name + "]全是自定义字段");

  DatasetTable bare = Import(pg_source_, "sql", "SELECT 1 AS one", {});
  auto none = be_->CreateCustomField(Ctx(), trace_, Computed(bare, "x", "3"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "数据集[" + bare.Name + "]没有列配置");
  // The refused requests left both lists as imported, with two fields and with none.
  EXPECT_EQ(Fields(computed_only.ID).size(), 2u);
  EXPECT_TRUE(Fields(bare.ID).empty());
}

TEST_P(FieldsTest, ChangesAndDeletesComputedFields) {
  const std::string table = OwnTable("chg", "(a INT, b INT)");
  DatasetTable d = Table("chg_" + testing::UniqueSuffix(), table, my_source_);
  const std::string a = FieldId(Fields(d.ID), "a");
  auto made = be_->CreateCustomField(Ctx(), trace_, Computed(d, "twice", "[" + a + "] * 2"));
  ASSERT_TRUE(made.ok()) << made.error().Text();

  // One request object serves all the updates below, so what an earlier step put into it stays
  // until it is overwritten or cleared.
  dataset::FieldUpdateReq req;
  req.ProjectId = project_;
  req.TableId = d.ID;
  req.FieldId = made->ID;
  // Nothing to change: an empty field, no log.
  auto empty = be_->UpdateCustomField(Ctx(), trace_, req);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->ID.empty());
  EXPECT_TRUE(LogsOf("DF_UPDATE_LOG").empty());

  // A new expression is tested against the source first.
  req.Expression = "[" + a + "] * 'x' / no_such_column";
  auto bad = be_->UpdateCustomField(Ctx(), trace_, req);
  ASSERT_FALSE(bad.ok());
  // An update whose expression fails its test answers with the same code as a failed creation.
  EXPECT_EQ(bad.error().Code(), kCodeFieldCreate) << bad.error().Text();
  req.Expression = "CONCAT('n', [" + a + "])";
  auto text = be_->UpdateCustomField(Ctx(), trace_, req);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(text->OriginalName, req.Expression);
  // CONCAT yields text, so the detected type moves from a number to a string, while the name,
  // which the request left empty, is unchanged.
  EXPECT_EQ(text->OriginalBIType, model::FT_String);
  EXPECT_EQ(text->Name, "twice");

  // A new name alone runs no query: it succeeds even when the source lost the table.
  ExecExternal("mysql", {"DROP TABLE " + table});
  // The expression must be emptied here. Left in the request it would be tested again, and that
  // would fail because the table has just been dropped.
  req.Expression.clear();
  req.Name = "renamed";
  auto renamed = be_->UpdateCustomField(Ctx(), trace_, req);
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(renamed->Name, "renamed");
  EXPECT_NE(ByName(Fields(d.ID), "renamed"), nullptr);
  // The new expression and the new name are logged; the empty request and the refused expression
  // are not.
  EXPECT_EQ(LogsOf("DF_UPDATE_LOG").size(), 2u);

  auto deleted = be_->DeleteCustomField(Ctx(), project_, trace_, d.ID, made->ID);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(deleted->ID, made->ID);
  EXPECT_EQ(deleted->TableId, d.ID);
  EXPECT_EQ(Fields(d.ID).size(), 2u);
  // Deleting the same field twice is an error, not a silent success, and the second attempt leaves
  // no log entry.
  auto again = be_->DeleteCustomField(Ctx(), project_, trace_, d.ID, made->ID);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Code(), kCodeFieldMissing);
  EXPECT_EQ(LogsOf("DF_DELETE_LOG").size(), 1u);
}

TEST_P(FieldsTest, ReloadKeepsTheUsersSettingsOfColumnsThatStay) {
  const std::string table = OwnTable("rl", "(a INT, b VARCHAR(10), c INT)");
  // The driver name is needed to alter the table and the source id to register it. Each round
  // alters the table in its own database only, so the second round still starts from the old
  // columns.
  for (const auto& [driver, source] : {std::pair{"postgres", pg_source_}, std::pair{"mysql", my_source_}}) {
    DatasetTable d = Table("rl_" + testing::UniqueSuffix(), table, source);
    auto before = Fields(d.ID);
    ASSERT_EQ(before.size(), 3u);
    auto b = Change(FieldId(before, "b"));
    b.Name = "Bee";
    // Column b gets a new name and a new role, column a is only unchecked. The reload must carry
    // over each of these settings.
    b.IsMeasure = true;
    auto a = Change(FieldId(before, "a"));
    a.Checked = false;
    ASSERT_EQ(Batch(d, {b, a}), 2);
    // The expression uses column a although it is unchecked, and it has to survive the reload with
    // its id.
    auto calc =
        be_->CreateCustomField(Ctx(), trace_, Computed(d, "calc", "[" + FieldId(before, "a") + "] + 1"));
    ASSERT_TRUE(calc.ok()) << calc.error().Text();

    ExecExternal(driver,
                 {"ALTER TABLE " + table + " DROP COLUMN c", "ALTER TABLE " + table + " ADD COLUMN d INT"});
    auto out = be_->ReloadFields(Ctx(), trace_, {project_, d.ID});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    // Columns a, b and the new d, plus the computed field, make four.
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ((*out)[0].OriginalName, "a");
    EXPECT_EQ((*out)[0].ID, FieldId(before, "a"));
    EXPECT_FALSE((*out)[0].Checked);
    EXPECT_EQ((*out)[0].Name, "a");
    EXPECT_EQ((*out)[1].ID, FieldId(before, "b"));
    EXPECT_EQ((*out)[1].Name, "Bee") << "a name the user chose stays";
    EXPECT_TRUE((*out)[1].IsMeasure);
    EXPECT_EQ((*out)[1].ColIndex, 1);
    EXPECT_EQ((*out)[2].OriginalName, "d");
    // Column d takes position 2, which became free when c was dropped.
    EXPECT_EQ((*out)[2].ColIndex, 2);
    // A column that appears for the first time gets a fresh id and a creation time, whereas a and
    // b keep their old ids.
    EXPECT_EQ((*out)[2].ID.size(), 36u);
    EXPECT_NE((*out)[2].CreatedAt, dataset::Time{});
    EXPECT_EQ((*out)[3].ID, calc->ID) << "computed fields come last";

    auto stored = Fields(d.ID);
    ASSERT_EQ(stored.size(), 4u);
    std::set<std::string> names;
    for (const auto& f : stored) names.insert(f.Name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "Bee", "d", "calc"})) << "c is gone";
  }
  EXPECT_EQ(LogsOf("DF_RELOADALL_LOG").size(), 2u);
}

TEST_P(FieldsTest, ReloadMatchesRepeatedColumnNamesInOrder) {
  // MariaDB refuses a derived table with two columns of one name; PostgreSQL answers them.
  const std::string left = OwnTable("dl", "(a INT, x INT)");
  const std::string right = OwnTable("dr", "(a INT)");
  auto r = Req("dup_" + testing::UniqueSuffix(), "sql", pg_source_);
  // The statement answers the columns a, x, a, so one name occurs twice and cannot identify a
  // field by itself.
  r.Config.Sql = "SELECT l.*, r.* FROM " + left + " l, " + right + " r";
  DatasetTable d = MustCreate(r);
  auto before = Fields(d.ID);
  ASSERT_EQ(before.size(), 3u);
  // The checks below use the list index as the column position, so the fields are put in that
  // order first.
  std::sort(before.begin(), before.end(),
            [](const auto& p, const auto& q) { return p.ColIndex < q.ColIndex; });
  auto first = Change(before[0].ID);
  first.Name = "A1";
  auto second = Change(before[2].ID);
  second.Name = "A2";
  ASSERT_EQ(Batch(d, {first, second}), 2);

  // The statement now answers a, x, a, y. The new column comes last, so the earlier positions do
  // not move.
  ExecExternal("postgres", {"ALTER TABLE " + right + " ADD COLUMN y INT"});
  auto out = be_->ReloadFields(Ctx(), trace_, {project_, d.ID});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  ASSERT_EQ(out->size(), 4u);
  // The first a must meet the first stored a, and the second a the second. Matching by name alone
  // could give both the id and the name "A1".
  EXPECT_EQ((*out)[0].ID, before[0].ID);
  EXPECT_EQ((*out)[0].Name, "A1");
  EXPECT_EQ((*out)[1].ID, before[1].ID);
  EXPECT_EQ((*out)[2].ID, before[2].ID);
  EXPECT_EQ((*out)[2].Name, "A2");
  EXPECT_EQ((*out)[3].OriginalName, "y");

  // An unknown dataset: an error, nothing stored.
  auto unknown = be_->ReloadFields(Ctx(), trace_, {project_, dataset::NewUuid()});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Code(), kCodeDatasetMissing);
  // The failed reload adds no entry, so the count is still the one from the successful reload.
  EXPECT_EQ(LogsOf("DF_RELOADALL_LOG").size(), 1u);
}

TEST_P(FieldsTest, PreviewsAnswerCheckedOrDiscoveredColumns) {
  for (const auto& source : {pg_source_, my_source_}) {
    DatasetTable d = Table("pv_" + testing::UniqueSuffix(), "items", source);
    auto fields = Fields(d.ID);
    auto u = Change(FieldId(fields, "name"));
    u.Checked = false;
    ASSERT_EQ(Batch(d, {u}), 1);
    auto saved = be_->DatasetPreview(Ctx(), project_, d.ID);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    // IsDefault separates the two kinds of preview: true for a saved dataset, false for an unsaved
    // configuration.
    EXPECT_TRUE(saved->IsDefault);
    // The unchecked column "name" is left out, which leaves id and price in table order.
    ASSERT_EQ(saved->Fields.size(), 2u);
    EXPECT_EQ(saved->Fields[0].OriginalName, "id");
    EXPECT_EQ(saved->Fields[1].OriginalName, "price");
    EXPECT_EQ(saved->Data.size(), 2u);
    EXPECT_TRUE(saved->SQL.empty()) << "SQL debug is off";
    EXPECT_TRUE(saved->Args.empty());

    // The ORDER BY makes the first row certain, so its cells can be compared exactly.
    auto live = LiveReq(source, "SELECT name, price FROM items ORDER BY id");
    auto p = be_->DatasetLivePreview(Ctx(), live);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_FALSE(p->IsDefault);
    ASSERT_EQ(p->Fields.size(), 2u);
    // These fields are discovered from the statement and belong to no stored dataset, so they have
    // no id, and all of them count as checked.
    for (const auto& f : p->Fields) {
      EXPECT_TRUE(f.Checked);
      EXPECT_TRUE(f.ID.empty());
      EXPECT_EQ(json(f)["createdAt"], "0001-01-01T00:00:00Z") << "the zero time, not the epoch";
    }
    ASSERT_EQ(p->Data.size(), 2u);
    EXPECT_EQ(p->Data[0], json::array({"bolt", 1.5}));
    EXPECT_TRUE(p->SQL.empty());
  }
  // Failures: unknown dataset, an empty configuration, a statement the source refuses.
  auto unknown = be_->DatasetPreview(Ctx(), project_, dataset::NewUuid());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Code(), kCodeDatasetMissing);
  // Only the project and the type are set. The missing statement is reported as an empty
  // configuration.
  dataset::PreviewReq empty;
  empty.ProjectId = project_;
  empty.DatasetType = "sql";
  auto blank = be_->DatasetLivePreview(Ctx(), empty);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Code(), kCodeDatasetEmpty);
  EXPECT_EQ(blank.error().AsResponse()->message, "数据集配置为空");
}

TEST_P(FieldsTest, PreviewReadsNoMoreRowsThanTheCapAllows) {
  // A second back end with a cap of 3 is built from a copy of the dependencies, so the fixture's
  // own back end keeps its standard cap.
  BiBeDeps deps = Deps();
  deps.preview_max_rows = 3;
  BiBe capped(std::move(deps));
  // 2000 rows are more than both the small cap and the standard one, so the row count shows which
  // limit applied.
  auto live = LiveReq(pg_source_, "SELECT g FROM generate_series(1, 2000) AS g");
  // The smaller of the asked limit and the cap wins, and 0 stands for no limit asked: 0 gives 3, 2
  // gives 2, and 5 gives 3.
  struct Case {
    int64_t asked;
    size_t rows;
  } cases[] = {{0, 3}, {2, 2}, {5, 3}};
  for (const auto& c : cases) {
    live.Limit = c.asked;
    auto p = capped.DatasetLivePreview(Ctx(), live);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Data.size(), c.rows) << "asked " << c.asked;
  }
  live.Limit = 0;
  auto standard = be_->DatasetLivePreview(Ctx(), live);
  ASSERT_TRUE(standard.ok()) << standard.error().Text();
  // Without an asked limit the standard back end stops at 1000 of the 2000 rows.
  EXPECT_EQ(standard->Data.size(), 1000u);
}

// Polls until the stored dataset (read through the service, as a caller would) satisfies `done`.
bool Eventually(BiBe& be, const std::string& project, const std::string& id,
                const std::function<bool(const DatasetTable&)>& done) {
  // The steady clock does not jump when the system time is set, so the waiting time stays as
  // intended.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // A failed read counts as not yet done and is tried again. Each read has a time limit of its
    // own, so a slow last read can carry the wait past the ten seconds.
    auto d = be.FindDatasetById(metadb::Ctx::WithTimeout(10s), project, id);
    if (d.ok() && done(*d)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_P(FieldsTest, PreviewClearsTheDamageMarkAfterTheAnswer) {
  DatasetTable d = Import(my_source_, "table", "items", {Column("id", 0), Column("name", 1)});
  auto read = be_->FindDatasetById(Ctx(), project_, d.ID);  // cached with the mark
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->Corrupt, "migrate");
  auto p = be_->DatasetPreview(Ctx(), project_, d.ID);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Fields.size(), 2u);
  // The mark is cleared after the preview has answered, so a single read could come too soon.
  // Polling through the service also requires that the copy cached above is not served forever.
  EXPECT_TRUE(Eventually(*be_, project_, d.ID, [](const DatasetTable& t) { return t.Corrupt.empty(); }));
  EXPECT_EQ(Stored(d.ID).Mode, model::SYNC_Direct) << "only built-in datasets change their mode";
}

TEST_P(FieldsTest, PreviewMovesABuiltinDatasetStoredAsDirectToScheduled) {
  // The built-in source combined with direct mode is the state to be corrected; the import stores
  // the mode as given.
  DatasetTable d =
      Import(dataset::kBuiltinDataSourceId, "sql", "SELECT 1 AS one", {Column("one", 0)}, model::SYNC_Direct);
  auto p = be_->DatasetPreview(Ctx(), project_, d.ID);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(p->Data.size(), 1u);
  // Both conditions must hold in the same read, so a dataset with only one of the changes does not
  // end the wait.
  EXPECT_TRUE(Eventually(*be_, project_, d.ID, [](const DatasetTable& t) {
    return t.Mode == model::SYNC_Cron && t.Corrupt.empty();
  }));
  EXPECT_EQ(Stored(d.ID).Mode, model::SYNC_Cron);
}

TEST_P(PreviewDebugTest, PreviewsAnswerTheirSqlWithTheDebugSwitch) {
  DatasetTable d = Table("dbg_" + testing::UniqueSuffix(), "items", pg_source_);
  auto saved = be_->DatasetPreview(Ctx(), project_, d.ID);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_NE(saved->SQL.find("items"), std::string::npos) << saved->SQL;
  // The standard row cap appears in the statement, which shows that the database does the
  // limiting.
  EXPECT_NE(saved->SQL.find("1000"), std::string::npos) << saved->SQL;
  auto live = LiveReq(pg_source_, "SELECT id FROM items");
  auto p = be_->DatasetLivePreview(Ctx(), live);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The user's statement stands unchanged inside the SQL that is reported.
  EXPECT_NE(p->SQL.find("SELECT id FROM items"), std::string::npos) << p->SQL;
}

// The parameter doubles as the test name suffix. Googletest accepts only letters, digits and
// underscores there, so a new value has to keep to them.
INSTANTIATE_TEST_SUITE_P(Metadata, FieldsTest, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });
// A derived fixture does not inherit the tests of its base, so only the debug tests run here, with
// one metadata database.
INSTANTIATE_TEST_SUITE_P(Metadata, PreviewDebugTest, ::testing::Values("sqlite3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ds::bi
