// Chart previews of views on real external databases (the test parameter: a PostgreSQL or a MariaDB
// source holding the fixture table `sales`), with SQLite metadata: grouped, stacked and raw values,
// COUNT(*), order and paging rules, failures, and the damage mark of a stored view.
#include "bi/codes.h"
#include "view/codes.h"
#include "view/view_fixture.h"

namespace ds::view::test {
namespace {

// One PostgreSQL and one MariaDB database with the table `sales`, shared by the suite.
testing::ExternalDatabases& Sales() {
  // Built on the first call and then shared by the tests of both sources, so a test must not
  // change these rows: the sums expected elsewhere depend on them. Row 3 is the single row that is
  // not 'done', which is why north sums to 22 unfiltered but 15 with the status filter.
  static testing::ExternalDatabases f(
      "dsview_" + testing::UniqueSuffix(),
      {"CREATE TABLE sales (id INTEGER PRIMARY KEY, region VARCHAR(20), product VARCHAR(20), color "
       "VARCHAR(20), "
       "amount DOUBLE PRECISION, qty INTEGER, status VARCHAR(10))",
       "INSERT INTO sales VALUES (1, 'north', 'bolt', 'red', 10, 1, 'done'), (2, 'north', 'nut', 'blue', 5, "
       "2, 'done'), "
       "(3, 'north', 'bolt', 'blue', 7, 3, 'open'), (4, 'south', 'bolt', 'red', 3, 4, 'done'), "
       "(5, 'south', 'nut', 'red', 8, 5, 'done'), (6, 'west', 'nut', 'blue', 2, 6, 'done')"});
  return f;
}

// The parameter picks the database that holds the data, while the metadata lives in a ViewEnv made
// anew for each test. A dataset deleted or a view marked by one test therefore does not carry over
// to the next.
class ViewPreviewTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests can rely
    // on env_ and dataset_ being filled.
    ASSERT_TRUE(Sales().ready) << "fixture databases could not be prepared";
    env_ = std::make_unique<ViewEnv>(metadb::Dialect::kSQLite);
    ASSERT_TRUE(env_->ready);
    source_ = env_->AddSource(GetParam(), Sales().db);
    dataset_ = env_->TableDataset(source_, "sales");
    ASSERT_FALSE(dataset_.ID.empty());
  }

  // Previews a config without saving a view first, and returns the Result itself so that callers
  // can inspect a refusal.
  Result<DataPreview> Live(const json& config, const json& style = nullptr) {
    ViewCreateReq req = env_->CreateReq(dataset_.ID, "live");
    req.Config = config.get<QueryParam>();
    req.Style = style;
    return env_->views->ViewLivePreview(ViewEnv::Ctx(), req);
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty preview is returned. The caller then goes on and reports its own
  // mismatches as well.
  DataPreview MustLive(const json& config) {
    auto p = Live(config);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : DataPreview{};
  }
  static std::vector<std::string> FieldNames(const DataPreview& p) {
    std::vector<std::string> out;
    for (const auto& f : p.Fields) out.push_back(f.Name);
    return out;
  }
  // Saves the view under a unique suffix, because names must be unique within a catalogue. The
  // fixed style is what the stored-view test expects to get back.
  DatasetView Stored(const json& config) {
    auto req = env_->CreateReq(dataset_.ID, "view_" + testing::UniqueSuffix());
    req.Config = config.get<QueryParam>();
    req.Style = {{"theme", "dark"}};
    auto v = env_->views->SaveView(ViewEnv::Ctx(), env_->trace, req);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : DatasetView{};
  }

  // The double braces around the aggregator matter: a single pair of two strings would become a
  // JSON array instead of an object.
  static json Sum(const std::string& name, const std::string& alias) {
    return {{"name", name}, {"alias", alias}, {"option", {{"aggregator", "SUM"}}}};
  }

  std::unique_ptr<ViewEnv> env_;
  std::string source_;
  bi::DatasetTable dataset_;
};

// The status filter runs before the grouping: north is 10 + 5 = 15 without the open row 3, south
// is 3 + 8 = 11 and west is 2. Three value columns are requested, yet the rows have one value
// each.
TEST_P(ViewPreviewTest, GroupsSumByRegionWithAlias) {
  const json config = {{"group", {"region"}},
                       {"groupAlias", {"区域"}},
                       {"fields", {Sum("amount", "合计"), Sum("qty", "件数"), Sum("id", "x")}},
                       {"where", {{{{"name", "status"}, {"op", "eq"}, {"value", "done"}}}}},
                       {"order", {{{"name", "region"}}}}};
  DataPreview p = MustLive(config);
  EXPECT_EQ(p.Data, (std::vector<json>{{"north", 15}, {"south", 11}, {"west", 2}}));
  EXPECT_EQ(FieldNames(p), (std::vector<std::string>{"区域", "合计"}));
  ASSERT_TRUE(p.Stat);
  EXPECT_TRUE(p.Stat->grouped);
  EXPECT_FALSE(p.Stat->stacked);
  EXPECT_EQ(p.Stat->reqGroups, 1);
  EXPECT_EQ(p.Stat->reqFields, 3);  // only the first value column is queried
  EXPECT_EQ(p.Stat->nCategories, 1);
  EXPECT_EQ(p.Stat->nValues, 1);
  EXPECT_EQ(p.Stat->nStacks, 0);
  EXPECT_FALSE(p.IsDefault);
  EXPECT_NE(p.SQL.find("GROUP BY"), std::string::npos) << p.SQL;
}

// Of product and color the first one listed splits the bars, so north becomes bolt 10 + 7 = 17 and
// nut 5. Combinations without rows, such as west with bolt, are left out rather than filled with
// zero.
TEST_P(ViewPreviewTest, StackedBarUsesTheFirstOfTwoStacks) {
  json config = {{"group", {"region"}},
                 {"groupAlias", {"区域"}},
                 {"stack", {"product", "color"}},
                 {"echartType", "stackBar"},
                 {"fields", {Sum("amount", "合计")}},
                 {"order", {{{"name", "region"}}, {{"name", "product"}}}}};
  DataPreview p = MustLive(config);
  EXPECT_EQ(p.Data, (std::vector<json>{{"north", "bolt", 17},
                                       {"north", "nut", 5},
                                       {"south", "bolt", 3},
                                       {"south", "nut", 8},
                                       {"west", "nut", 2}}));
  // The stack column has no alias of its own: it is named by its field's display name.
  EXPECT_EQ(FieldNames(p), (std::vector<std::string>{"区域", "product", "合计"}));
  ASSERT_TRUE(p.Stat);
  EXPECT_TRUE(p.Stat->stacked);
  // The req counters hold what was asked for and the n counters what was used, hence 2 against 1.
  EXPECT_EQ(p.Stat->reqStacks, 2);
  EXPECT_EQ(p.Stat->nStacks, 1);
  EXPECT_EQ(p.Stat->nCategories, 1);

  // Any other chart kind ignores the stacks.
  config["echartType"] = "bar";
  // The order by product is dropped along with the stacks, since the bar result has no product
  // column. North is now 17 + 5 = 22.
  config["order"] = {{{"name", "region"}}};
  DataPreview bar = MustLive(config);
  EXPECT_EQ(bar.Data, (std::vector<json>{{"north", 22}, {"south", 11}, {"west", 2}}));
  ASSERT_TRUE(bar.Stat);
  EXPECT_FALSE(bar.Stat->stacked);
  EXPECT_EQ(bar.Stat->nStacks, 0);
}

// With noGroupBy the rows come back as they are stored, even though the fields still name SUM as
// their aggregator. Ordering by id makes the limited results predictable.
TEST_P(ViewPreviewTest, RawValues) {
  // One category with one value; a stacked bar adds the first stack column.
  DataPreview one = MustLive({{"noGroupBy", true},
                              {"group", {"region"}},
                              {"groupAlias", {"R"}},
                              {"stack", {"color"}},
                              {"echartType", "stackBar"},
                              {"fields", {Sum("amount", "A")}},
                              {"order", {{{"name", "id"}}}},
                              {"limit", 2}});
  // Ids 1 and 2, not summed: both are north and stay separate rows.
  EXPECT_EQ(one.Data, (std::vector<json>{{"north", "red", 10}, {"north", "blue", 5}}));
  EXPECT_EQ(FieldNames(one), (std::vector<std::string>{"R", "color", "A"}));
  ASSERT_TRUE(one.Stat);
  EXPECT_FALSE(one.Stat->grouped);
  EXPECT_TRUE(one.Stat->stacked);
  EXPECT_EQ(one.Stat->nCategories, 1);
  EXPECT_EQ(one.Stat->nStacks, 1);
  EXPECT_EQ(one.Stat->nValues, 1);
  EXPECT_EQ(one.SQL.find("SUM"), std::string::npos) << one.SQL;  // no aggregation

  // Two values without categories, aliased from their request fields.
  DataPreview two = MustLive({{"noGroupBy", true},
                              {"fields", {Sum("amount", "A"), Sum("qty", "Q")}},
                              {"order", {{{"name", "id"}, {"desc", true}}}},
                              {"limit", 1}});
  // Descending id with limit 1 leaves row 6, whose amount is 2 and qty is 6.
  EXPECT_EQ(two.Data, (std::vector<json>{{2, 6}}));
  EXPECT_EQ(FieldNames(two), (std::vector<std::string>{"A", "Q"}));
  ASSERT_TRUE(two.Stat);
  EXPECT_EQ(two.Stat->nValues, 2);
  EXPECT_EQ(two.Stat->nCategories, 0);

  struct Case {
    const char* what;
    json config;
    int code;
    std::string text;
  };
  // Raw mode accepts certain mixes of categories and values: one with one and none with two pass
  // above, while a lone value is refused here. In the second case the field without an aggregator
  // counts as a category, so region and product give 2. The third has an acceptable mix and fails
  // on the column name instead.
  const std::vector<Case> refused = {
      {"one measure only",
       {{"noGroupBy", true}, {"fields", {Sum("amount", "")}}},
       0,
       "not supported: #category=0, #values=1"},
      {"categories only",
       {{"noGroupBy", true}, {"group", {"region"}}, {"fields", {{{"name", "product"}}}}},
       0,
       "not supported: #category=2, #values=0"},
      {"unknown column",
       {{"noGroupBy", true}, {"group", {"nope"}}, {"fields", {Sum("amount", "")}}},
       kCodeRawColumn,
       "field not matched: [nope]"},
  };
  for (const auto& c : refused) {
    auto p = Live(c.config);
    // The fatal check must come first, because the lines below read an error that exists just when
    // the preview failed.
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().Code(), c.code) << c.what;
    EXPECT_EQ(p.error().Text(), c.text) << c.what;
  }
}

// The star cannot be sorted on, so that order entry is dropped without an error and region
// descending remains. The count column has no alias and takes the name "count".
TEST_P(ViewPreviewTest, CountsRowsAndDropsOrderByStar) {
  DataPreview p = MustLive({{"group", {"region"}},
                            {"fields", {{{"name", "*"}, {"option", {{"aggregator", "count"}}}}}},
                            {"order", {{{"name", "*"}}, {{"name", "region"}, {"desc", true}}}}});
  EXPECT_EQ(p.Data, (std::vector<json>{{"west", 1}, {"south", 2}, {"north", 3}}));
  EXPECT_EQ(FieldNames(p), (std::vector<std::string>{"region", "count"}));

  // Unlike the star, an unknown order column is refused instead of dropped.
  auto unknown =
      Live({{"group", {"region"}}, {"fields", {Sum("amount", "")}}, {"order", {{{"name", "nope"}}}}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Code(), kCodePreview);
  EXPECT_NE(unknown.error().AsResponse()->message.find("field not matched: [nope]"), std::string::npos);

  // The star is tied to counting: the same field name with SUM is an error.
  auto star_sum = Live({{"fields", {Sum("*", "")}}});
  ASSERT_FALSE(star_sum.ok());
  EXPECT_EQ(star_sum.error().Code(), kCodePreview);
  EXPECT_NE(star_sum.error().Text().find("非count聚合但field未匹配"), std::string::npos)
      << star_sum.error().Text();
}

// The unpaged result is north 22, south 11, west 2, so offset 1 with limit 2 skips north and
// returns the other two.
TEST_P(ViewPreviewTest, LimitAndOffsetRules) {
  const json grouped = {
      {"group", {"region"}}, {"fields", {Sum("amount", "")}}, {"order", {{{"name", "region"}}}}};
  struct Case {
    const char* what;
    json paging;
    std::vector<json> rows;
  };
  const std::vector<Case> cases = {
      {"limit and offset", {{"limit", 2}, {"offset", 1}}, {{"south", 11}, {"west", 2}}},
      {"limit only", {{"limit", 1}}, {{"north", 22}}},
      {"offset without limit is ignored", {{"offset", 2}}, {{"north", 22}, {"south", 11}, {"west", 2}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a limit or offset from an earlier case cannot linger.
    json config = grouped;
    config.update(c.paging);
    DataPreview p = MustLive(config);
    EXPECT_EQ(p.Data, c.rows) << c.what << ": " << p.SQL;
    ASSERT_TRUE(p.Stat) << c.what;
    EXPECT_EQ(p.Stat->limit,
              config.contains("limit") ? std::optional<uint64_t>(config["limit"]) : std::nullopt);
    // The statistics report the offset as requested, even in the last case, where it has no effect
    // on the rows.
    EXPECT_EQ(p.Stat->offset,
              config.contains("offset") ? std::optional<uint64_t>(config["offset"]) : std::nullopt);
  }

  // No value columns: the dataset's standard preview, bounded only by the limit.
  DataPreview limited = MustLive({{"limit", 2}});
  EXPECT_TRUE(limited.IsDefault);
  // The standard preview carries no chart statistics, so code that reads Stat has to test it
  // first.
  EXPECT_FALSE(limited.Stat);
  EXPECT_EQ(limited.Data.size(), 2u);
  DataPreview all = MustLive(json::object());
  EXPECT_TRUE(all.IsDefault);
  EXPECT_EQ(all.Data.size(), 6u);
}

TEST_P(ViewPreviewTest, RefusesBeforeReadingAndAnswersMissingViews) {
  ViewCreateReq req = env_->CreateReq("no-such-dataset", "x");
  req.Config =
      json{{"group", {"region", "product"}}, {"groupAlias", {"区域"}}, {"fields", {Sum("amount", "")}}}
          .get<QueryParam>();
  // The request has two faults, an unknown dataset and two groups with one alias. Getting the
  // alias error shows that the config is checked before the dataset is looked up.
  auto mismatch = env_->views->ViewLivePreview(ViewEnv::Ctx(), req);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Text(), "聚合字段数量与其别名数量不等");

  auto missing = env_->views->ViewPreview(ViewEnv::Ctx(), env_->project, "no-such-view");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Code(), kCodePreviewMissing);
  // The response message and the error text are separate strings: the id appears in the text and
  // in the data, not in the message.
  EXPECT_EQ(missing.error().AsResponse()->message, "view privew");
  EXPECT_EQ(missing.error().Text(), "视图不存在: no-such-view");
  EXPECT_EQ(missing.error().AsResponse()->data, (json{{"id", "no-such-view"}}));
}

TEST_P(ViewPreviewTest, StoredViewWithItsStyleAndDeletedDataset) {
  DatasetView v =
      Stored({{"group", {"region"}}, {"fields", {Sum("amount", "合计")}}, {"order", {{{"name", "region"}}}}});
  auto p = env_->views->ViewPreview(ViewEnv::Ctx(), env_->project, v.ID);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Style, (json{{"theme", "dark"}}));
  EXPECT_EQ(p->Data.size(), 3u);

  // Deleting the dataset keeps the view but marks it with "dataset:" and the dataset id. This
  // comes after the successful preview, which still needs the dataset.
  ASSERT_TRUE(env_->be->DeleteDatasetTable(ViewEnv::Ctx(), env_->trace, env_->project, dataset_.ID).ok());
  auto listed = env_->views->QueryViews(ViewEnv::Ctx(), env_->project, {{"id", v.ID}});
  ASSERT_TRUE(listed.ok() && listed->size() == 1);
  EXPECT_EQ(listed->front().Corrupt, "dataset:" + dataset_.ID);
  auto gone = env_->views->ViewPreview(ViewEnv::Ctx(), env_->project, v.ID);
  ASSERT_FALSE(gone.ok());
  // The view itself still exists, so the code is the one for a missing dataset, not
  // kCodePreviewMissing.
  EXPECT_EQ(gone.error().Code(), bi::kCodeDatasetMissing) << gone.error().Text();
}

TEST_P(ViewPreviewTest, SuccessfulPreviewClearsTheDamageMark) {
  DatasetView v = Stored({{"group", {"region"}}, {"fields", {Sum("amount", "")}}});
  // Writes the mark straight to the store while the dataset is intact. The mark alone does not
  // block a preview, and a successful one is expected to remove it.
  ASSERT_TRUE(
      env_->store->UpdateFields(ViewEnv::Ctx(), env_->project, v.ID, {{"corrupt", std::string("dataset:x")}})
          .ok());
  auto marked = env_->views->FindViewById(ViewEnv::Ctx(), env_->project, v.ID);  // cached with the mark
  ASSERT_TRUE(marked.ok());
  ASSERT_EQ(marked->Corrupt, "dataset:x");

  auto p = env_->views->ViewPreview(ViewEnv::Ctx(), env_->project, v.ID);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The mark may be cleared after ViewPreview has returned, so this polls. FindViewById can answer
  // from the cache, which was filled with the marked view above, so the cached copy has to be
  // refreshed too.
  EXPECT_TRUE(WaitFor([&] {
    auto read = env_->views->FindViewById(ViewEnv::Ctx(), env_->project, v.ID);
    return read.ok() && read->Corrupt.empty();
  })) << "the damage mark was not cleared";
  // Checks the stored row as well, since a clean cached copy would not prove that the database was
  // updated.
  auto stored = env_->views->QueryViews(ViewEnv::Ctx(), env_->project, {{"id", v.ID}});
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  EXPECT_TRUE(stored->front().Corrupt.empty());
}

// The parameter doubles as the test name suffix, so a new value must be unique and consist of
// letters, digits or underscores. It is also the source kind passed to AddSource.
INSTANTIATE_TEST_SUITE_P(Sources, ViewPreviewTest, ::testing::Values("pg", "maria"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ds::view::test
