/*
 * Pins the exact SQL text and error text that GQB gives for dataset selects, previews and
 * aggregated views, without touching a database. Builder makes a GQB for one dialect over the
 * shared fixtures; a test then hands it a task, a field list and paging or a QueryParam, and
 * compares the returned statement with a literal. Most of the larger tests are tables of cases
 * that start from a fresh copy of a valid input and change it, so one case cannot affect the next.
 * A change in spacing, quoting or clause order in the generator therefore shows up here as a
 * failed comparison.
 */
#include "sql/gqb.h"

#include <gtest/gtest.h>

#include "sql/fixture.h"

namespace ds::sql {
namespace {

using namespace testdata;
using dataset::Paging;
using dataset::ProviderTask;

// The default dataset list lets the union task find d-orders and d-users by id. A test passes its
// own list when the datasets themselves are under test.
GQB Builder(const char* dialect, std::vector<dataset::FullDsInfo> infos = {Orders(), Users(), Sales()}) {
  auto g = GQB::ForDialect(dialect, std::move(infos));
  EXPECT_TRUE(g.ok()) << dialect;
  return std::move(g).value();
}

ProviderTask TableTask(const std::string& table, const std::string& view) {
  ProviderTask t;
  t.DatasetType = "table";
  t.ViewName = view;
  t.Config.Table = table;
  return t;
}

ProviderTask SqlTask(const std::string& sql, const std::string& view) {
  ProviderTask t;
  t.DatasetType = "sql";
  t.ViewName = view;
  t.Config.Sql = sql;
  return t;
}

// The first argument goes into the builtin config, not into DatasetType, which stays "builtin".
// The table of cases relies on that: "builtin" with "role" lists named columns, while "user" with
// "role" selects a star.
ProviderTask BuiltinTask(const std::string& type, const std::string& ident) {
  ProviderTask t;
  t.DatasetType = "builtin";
  t.ViewName = "v";
  t.Config.Builtin = dataset::BuiltinConfig{type, ident, nullptr};
  return t;
}

// One row of the dataset select table. An empty schema means the table name is expected without a
// prefix.
struct DsCase {
  const char* name;
  const char* dialect;
  ProviderTask task;
  std::string schema;
  std::string want;  // statement, or the error text when `fails`
  bool fails = false;
};

TEST(GqbTest, DatasetSelectPerKindAndDialect) {
  // Shared by the "left" and "LEFT" cases, which shows that the case of the join word does not
  // matter. The child is wrapped in a subselect under its own view name, while the root table is
  // joined directly.
  const std::string o_u_pg =
      R"(SELECT "o"."id", "o"."amount", "u"."name" FROM "orders" AS "o" LEFT JOIN (SELECT * FROM "users" AS "u") AS "u" ON ("o"."user_id" = "u"."id"))";
  // Identifiers are quoted by doubling the quote character, so a table named t"; DROP TABLE x; --
  // stays one name. For SQL datasets, blanks, line breaks and semicolons are stripped from both
  // ends only: " ;select a from b; ;" becomes "select a from b", while the semicolon between two
  // inner statements is kept.
  const DsCase cases[] = {
      {"table pg schema", "postgres", TableTask("orders", "Xyzabc"), "sales",
       R"(SELECT * FROM "sales"."orders" AS "Xyzabc")"},
      {"table pg", "postgres", TableTask("orders", "Xyzabc"), "", R"(SELECT * FROM "orders" AS "Xyzabc")"},
      {"table mysql", "mysql", TableTask("orders", "Xyzabc"), "sales",
       "SELECT * FROM `sales`.`orders` AS `Xyzabc`"},
      {"table mariadb", "mariadb", TableTask("orders", "X"), "", "SELECT * FROM `orders` AS `X`"},
      {"table sqlite", "sqlite3", TableTask("orders", "X"), "", "SELECT * FROM `orders` AS `X`"},
      {"table mssql", "mssql", TableTask("orders", "X"), "dbo", R"(SELECT * FROM "dbo"."orders" AS "X")"},
      {"hostile table name", "postgres", TableTask("t\"; DROP TABLE x; --", "v\""), "",
       R"(SELECT * FROM "t""; DROP TABLE x; --" AS "v""")"},
      {"sql trimmed", "postgres", SqlTask(" ;select a from b; ;", "v"), "",
       R"(SELECT * FROM (select a from b)  AS "v")"},
      {"sql inner semicolons", "mysql", SqlTask("\n select 1; select 2 ;\n", "v"), "",
       "SELECT * FROM (select 1; select 2)  AS `v`"},
      {"builtin role", "postgres", BuiltinTask("builtin", "role"), "p1",
       R"(SELECT "v"."id", "v"."name", "v"."description", "v"."createTime", "v"."disabled" FROM "p1"."role" AS "v")"},
      {"builtin user", "postgres", BuiltinTask("builtin", "user"), "",
       R"(SELECT "v"."id", "v"."name", "v"."remark", "v"."disabled", "v"."status" FROM "user" AS "v")"},
      {"user table role", "postgres", BuiltinTask("user", "role"), "", R"(SELECT * FROM "role" AS "v")"},
      {"union", "postgres", OrdersUsersUnion(), "", o_u_pg},
      {"union LEFT", "postgres", OrdersUsersUnion("LEFT"), "", o_u_pg},
      {"union inner mysql", "mysql", OrdersUsersUnion("inner"), "",
       "SELECT `o`.`id`, `o`.`amount`, `u`.`name` FROM `orders` AS `o` INNER JOIN (SELECT * FROM `users` AS "
       "`u`) AS `u` "
       "ON (`o`.`user_id` = `u`.`id`)"},
      {"union full", "postgres", OrdersUsersUnion("full"), "", "unsupported relation type: full", true},
      {"Table", "postgres",
       [] {
         // The dataset type, unlike the join word, is matched with its case: "Table" is refused
         // although "table" works.
         auto t = TableTask("a", "v");
         t.DatasetType = "Table";
         return t;
       }(),
       "", "unsupported dataset type: Table", true},
      {"no view", "postgres", TableTask("a", ""), "", "viewName不能为空", true},
  };
  for (const auto& c : cases) {
    // A new builder for each case, because SetSchema changes it and the schema would carry over to
    // later cases.
    GQB g = Builder(c.dialect);
    g.SetSchema(c.schema);
    // A default Paging adds no limit or offset, so the expected text ends with the FROM part.
    auto r = g.CreateDsSQL(c.task, Paging{});
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->sql, c.want) << c.name;
      // Nothing is left for the caller to bind: the statement text is complete by itself.
      EXPECT_TRUE(r->args.empty());
    }
  }
}

TEST(GqbTest, UnionErrors) {
  struct Case {
    const char* name;
    // Applied to a fresh OrdersUsersUnion just before the call, so each case breaks the otherwise
    // valid union in a single way and the error can be tied to that change.
    std::function<void(ProviderTask&)> edit;
    std::string want;
  } cases[] = {
      {"missing start", [](ProviderTask& t) { t.Config.Union->Dataset = "nope"; },
       "start dataset not found:nope"},
      {"missing child", [](ProviderTask& t) { t.Config.Union->Children[0].Dataset = "nope"; },
       "child dataset not found:nope"},
      {"unknown root field", [](ProviderTask& t) { t.Config.Union->Fields.push_back("zz"); },
       "field not found: zz"},
      {"unknown child field", [](ProviderTask& t) { t.Config.Union->Children[0].Fields = {"zz"}; },
       "field not found: zz"},
      {"no pairs", [](ProviderTask& t) { t.Config.Union->Children[0].Rel2Parent->fields.clear(); },
       "no fields definded in relation: child=users"},
      {"no relation", [](ProviderTask& t) { t.Config.Union->Children[0].Rel2Parent.reset(); },
       "no fields definded in relation: child=users"},
      {"unknown parent pair",
       [](ProviderTask& t) { t.Config.Union->Children[0].Rel2Parent->fields[0].parentField = "p"; },
       "field not found: p"},
  };
  for (const auto& c : cases) {
    ProviderTask t = OrdersUsersUnion();
    // The edits dereference Config.Union, Children[0] and Rel2Parent without checks, so they
    // depend on the fixture having filled all three.
    c.edit(t);
    GQB g = Builder("postgres");
    auto r = g.CreateDsSQL(t, Paging{});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(GqbTest, UnionJoinConditionsAreOrderedAndDeduplicatedByParentColumn) {
  ProviderTask t = OrdersUsersUnion();
  auto& rel = t.Config.Union->Children[0].Rel2Parent->fields;
  // Two pairs share the parent column user_id. The later one replaces the earlier, so user_id is
  // compared with name and not with id. The conditions also come out in another order than given:
  // amount, the second pair here, is written before user_id.
  rel = {{kOrderUser, kUserId}, {kOrderAmount, kUserName}, {kOrderUser, kUserName}};
  GQB g = Builder("postgres");
  auto r = g.CreateDsSQL(t, Paging{});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(
      r->sql,
      R"(SELECT "o"."id", "o"."amount", "u"."name" FROM "orders" AS "o" LEFT JOIN (SELECT * FROM "users" AS "u") AS "u" ON (("o"."amount" = "u"."name") AND ("o"."user_id" = "u"."name")))");
}

TEST(GqbTest, SelfReferencingUnionFailsInsteadOfRecursing) {
  dataset::FullDsInfo self;
  self.ID = "d-self";
  self.DatasetType = "union";
  self.ViewName = "s";
  // The root of the union names the very dataset that holds it, so resolving the start dataset
  // leads straight back here. The test asks only for an error and leaves its wording open.
  self.Config.Union = dataset::UnionConfig{"d-self", {}, std::nullopt, {}, std::nullopt};
  GQB g = Builder("postgres", {self});
  auto r = g.CreateDsSQL(self, Paging{});
  ASSERT_FALSE(r.ok());
}

TEST(GqbTest, StandardPreviewWithComputedFieldAndPaging) {
  ProviderTask t = TableTask("orders", "Xyzabc");
  // Builds a new list on each call because PreviewSQLSQ reorders the one it is given. The list is
  // deliberately out of order, with positions 10001, 1 and 0, so the sort has work to do.
  auto fields = [] {
    auto amount = Field(kOrderAmount, "amount", "amount", 1, true);
    // An unchecked field is not selected, but the computed field still has to resolve its id to
    // "amount".
    amount.Checked = false;
    return std::vector<dataset::DatasetField>{
        Field("calc", "  [" + kOrderAmount + "]\t * 2\n", "double", 10001, true, true), amount,
        Field(kOrderId, "id", "编号", 0)};
  };
  // Paging turns into an offset by multiplying its first two numbers, and the last one is the
  // limit: {2, 50, 0, 50} gives LIMIT 50 OFFSET 100, while page 0 gives no OFFSET at all. SQL
  // Server uses TOP while there is no offset and switches to OFFSET and FETCH once there is one.
  // SQLite needs a LIMIT before OFFSET, so an open-ended page is written with LIMIT -1.
  struct Case {
    const char* dialect;
    Paging paging;
    std::string want;
  } cases[] = {
      {"postgres", dataset::StandardPreviewPaging(),
       R"(SELECT "id" AS "编号", "amount" * 2 AS "double" FROM "orders" AS "Xyzabc" LIMIT 1000)"},
      {"mysql", dataset::StandardPreviewPaging(),
       "SELECT `id` AS `编号`, `amount` * 2 AS `double` FROM `orders` AS `Xyzabc` LIMIT 1000"},
      {"mssql", dataset::StandardPreviewPaging(),
       R"(SELECT  TOP (1000) "id" AS "编号", "amount" * 2 AS "double" FROM "orders" AS "Xyzabc")"},
      {"postgres", Paging{2, 50, 0, 50},
       R"(SELECT "id" AS "编号", "amount" * 2 AS "double" FROM "orders" AS "Xyzabc" LIMIT 50 OFFSET 100)"},
      {"postgres", Paging{0, 50, 0, 50},
       R"(SELECT "id" AS "编号", "amount" * 2 AS "double" FROM "orders" AS "Xyzabc" LIMIT 50)"},
      // SQL Server takes OFFSET only after ORDER BY: a page without an order is ordered by the first column.
      {"mssql", Paging{1, 100, 0, std::nullopt},
       R"(SELECT "id" AS "编号", "amount" * 2 AS "double" FROM "orders" AS "Xyzabc" ORDER BY 1 OFFSET 100 ROWS)"},
      {"mssql", Paging{1, 100, 0, 100},
       R"(SELECT "id" AS "编号", "amount" * 2 AS "double" FROM "orders" AS "Xyzabc" ORDER BY 1 OFFSET 100 ROWS FETCH FIRST 100 ROWS ONLY)"},
      {"sqlite3", Paging{1, 100, 0, std::nullopt},
       "SELECT `id` AS `编号`, `amount` * 2 AS `double` FROM `orders` AS `Xyzabc` LIMIT -1 OFFSET 100"},
  };
  for (const auto& c : cases) {
    GQB g = Builder(c.dialect);
    auto fs = fields();
    // The first argument leaves no trace in the expected SQL.
    auto r = g.PreviewSQLSQ("ignored", t, fs, c.paging);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->sql, c.want) << c.dialect;
    EXPECT_EQ(fs.front().ID, kOrderId);  // sorted by ColIndex in place
  }
  GQB g = Builder("postgres");
  // An empty list and a list with nothing checked are different cases: the first is an error, the
  // second falls back to selecting a star.
  std::vector<dataset::DatasetField> none;
  EXPECT_EQ(g.PreviewSQL("a", t, none, Paging{}).error().Text(), "no fields");
  auto unchecked = fields();
  for (auto& f : unchecked) f.Checked = false;
  EXPECT_EQ(g.PreviewSQL("a", t, unchecked, Paging{})->sql, R"(SELECT * FROM "orders" AS "Xyzabc")");
}

TEST(GqbTest, UnionPreviewQualifiesColumnsByPosition) {
  GQB g = Builder("postgres");
  auto fields = UnionFields();
  // Refers to the field ending in bb, which is added after it, so references must be resolved
  // against the whole list and not just the fields before it. Position 10001 still puts it last in
  // the output.
  fields.push_back(Field("00000000-0000-4000-8000-0000000000aa",
                         "[" + std::string("00000000-0000-4000-8000-0000000000bb") + "] + 1", "calc", 10001,
                         true, true));
  // The union emits three columns, at 0 to 2, so position 7 matches none of them. The column is
  // then written as a bare "amount" without a view prefix, and the computed field that refers to
  // it gets the same bare form.
  fields.push_back(
      Field("00000000-0000-4000-8000-0000000000bb", "amount", "amt2", 7, true));  // beyond the list
  auto r = g.PreviewSQLSQ("", OrdersUsersUnion(), fields, Paging{});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(
      r->sql,
      R"(SELECT "o"."id" AS "order_id", "o"."amount" AS "amount", "u"."name" AS "user_name", "amount" AS "amt2", "amount" + 1 AS "calc" FROM "orders" AS "o" LEFT JOIN (SELECT * FROM "users" AS "u") AS "u" ON ("o"."user_id" = "u"."id"))");
}

TEST(GqbTest, ComputedExpressions) {
  GQB g = Builder("postgres");
  std::vector<dataset::DatasetField> fs = {Field(kOrderAmount, "amount", "a", 0),
                                           Field(kOrderId, "id", "i", 1)};
  // A field with T set is written with that prefix, so the reference to the id column becomes
  // "t"."id" while the amount column stays bare.
  fs[1].T = "t";
  struct Case {
    std::string exp, want;
  } cases[] = {
      {"[" + kOrderAmount + "] + [" + kOrderAmount + "]", R"("amount" + "amount")"},
      {"[" + kOrderId + "] * 100", R"("t"."id" * 100)"},
      {"[ffffffff-0000-4000-8000-000000000000] + 1", "[ffffffff-0000-4000-8000-000000000000] + 1"},
      {"coalesce([" + kOrderAmount + "], ?) ?", R"(coalesce("amount", ?) ?)"},
      {"? + [" + kOrderAmount + "]", R"("amount" + ?)"},
      {"\tsum(\r\nx)  ", "sum(x)"},
  };
  // Covers repeated references, which are each replaced, and an id that is not in the list, which
  // stays in its brackets as written. Tabs and line breaks are removed rather than turned into
  // spaces, and the ends are trimmed, so "\tsum(\r\nx)  " becomes "sum(x)".
  for (const auto& c : cases) {
    auto calc = Field("c", c.exp, "c", 5, true, true);
    EXPECT_EQ(g.CalcFieldAsLiteral(calc, fs), c.want) << c.exp;
  }
}

TEST(GqbTest, FindIdxByOriginalNameOrId) {
  std::vector<dataset::DatasetField> fs = {Field("x", "a", "n", 0), Field("a", "b", "n", 1)};
  // The key "a" fits the first field by original name and the second by id; the expected index is
  // 0. "b" finds the second field by original name and "x" the first one by id, so the result is
  // 0, 1, 0 in the order of the keys.
  EXPECT_EQ(*FindIdxByOriginalNameOrId({"a", "b", "x"}, fs, false), (std::vector<int>{0, 1, 0}));
  // The flag lets a star through as index -1, so a caller that sets it must handle -1 before
  // indexing the list.
  EXPECT_EQ(*FindIdxByOriginalNameOrId({"*"}, fs, true), (std::vector<int>{-1}));
  EXPECT_EQ(FindIdxByOriginalNameOrId({"*"}, fs, false).error().Text(), "field not matched: [*]");
  // The flag covers the star alone: other unknown keys still fail, and matching respects case, so
  // "A" does not find "a".
  EXPECT_EQ(FindIdxByOriginalNameOrId({"A"}, fs, true).error().Text(), "field not matched: [A]");
}

TEST(GqbTest, ColumnReferences) {
  const Dialect& d = *FindDialect("mysql");
  // The original name contains the MySQL quote character, so it must come out doubled. The display
  // name differs from it to show which of the two ends up as the alias.
  auto f = Field("x", "a`b", "显示", 0);
  EXPECT_EQ(ToCol(d, f), "`a``b`");
  EXPECT_EQ(ToCol(d, f, "t"), "`t`.`a``b`");
  EXPECT_EQ(ToCol(d, f, "t", "s"), "`s`.`t`.`a``b`");
  EXPECT_EQ(ToAliasedCol(d, f, "t"), "`t`.`a``b` AS `显示`");
}

// Two datasets have to be passed over before one is taken: the first because its type is a union,
// even in upper case, and the second because its mode is illegal. With just those two nothing is
// found; adding the third makes its mode and data source the answer.
TEST(GqbTest, UnionInfoTakesADirectNonUnionDataset) {
  auto u = Orders();
  u.DatasetType = "UNION";
  auto none = Users();
  none.Mode = model::SYNC_Illegal;
  auto cron = Sales();
  cron.Mode = model::SYNC_Cron;
  cron.DataSourceID = "VORTEL_PREDEFINED";
  EXPECT_FALSE(Builder("postgres", {u, none}).UnionInfo().found);
  auto info = Builder("postgres", {u, none, cron}).UnionInfo();
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.mode, model::SYNC_Cron);
  EXPECT_EQ(info.data_source_id, "VORTEL_PREDEFINED");
}

// ---- view statement ----

SelectField Sum(const std::string& name, const std::string& alias) {
  SelectField f;
  f.Name = name;
  f.Alias = alias;
  // The aggregator is given in lower case and comes out as SUM. The last member is the optional
  // filter that becomes a HAVING condition; it is empty here and cases set it when they need one.
  f.Option = SelectFieldOption{"sum", nullptr, false, std::nullopt};
  return f;
}

// The valid starting point for the cases below, with group, alias, aggregate, filter, order and
// limit all present. GroupAlias must have as many entries as Group, so a case that changes one
// usually has to clear or change the other.
QueryParam ExampleParam() {
  QueryParam p;
  p.Group = {"region"};
  p.GroupAlias = {"区域"};
  p.Fields = {Sum("amount", "合计")};
  // The outer list holds groups joined by OR and each inner list holds conditions joined by AND.
  // This is one group with one condition.
  p.Where = {{ConditionField{"status", "done", Operator::kEq, ""}}};
  p.Order = {OrderByField{"region", false}};
  p.Limit = 10;
  return p;
}

// One row of the view table: edit changes a fresh ExampleParam, and want holds the statement, or
// the error text when fails is set.
struct ViewCase {
  const char* name;
  const char* dialect;
  std::function<void(QueryParam&)> edit;
  std::string want;
  bool fails = false;
};

TEST(ViewSqlTest, GoldenStatements) {
  const ViewCase cases[] = {
      {"example pg", "postgres", [](QueryParam&) {},
       R"(SELECT "region" AS "区域", SUM("amount") AS "合计" FROM "sales" AS "Qwerty" WHERE ("status" = 'done') GROUP BY "region" ORDER BY "region" ASC LIMIT 10)"},
      {"example mysql", "mysql", [](QueryParam&) {},
       "SELECT `region` AS `区域`, SUM(`amount`) AS `合计` FROM `sales` AS `Qwerty` WHERE (`status` = "
       "'done') GROUP BY "
       "`region` ORDER BY `region` ASC LIMIT 10"},
      {"example mssql", "mssql", [](QueryParam&) {},
       R"(SELECT  TOP (10) "region" AS "区域", SUM("amount") AS "合计" FROM "sales" AS "Qwerty" WHERE ("status" = 'done') GROUP BY "region" ORDER BY "region" ASC)"},
      {"mssql offset", "mssql", [](QueryParam& p) { p.Offset = 20; },
       R"(SELECT "region" AS "区域", SUM("amount") AS "合计" FROM "sales" AS "Qwerty" WHERE ("status" = 'done') GROUP BY "region" ORDER BY "region" ASC OFFSET 20 ROWS FETCH FIRST 10 ROWS ONLY)"},
      {"pg offset", "postgres",
       [](QueryParam& p) {
         p.Offset = 20;
         // Unlike SQL Server, PostgreSQL takes an offset without an order, so no ORDER BY is
         // expected here.
         p.Order.clear();
       },
       R"(SELECT "region" AS "区域", SUM("amount") AS "合计" FROM "sales" AS "Qwerty" WHERE ("status" = 'done') GROUP BY "region" LIMIT 10 OFFSET 20)"},
      {"offset without limit", "postgres",
       [](QueryParam& p) {
         p.Offset = 20;
         // Without a limit the view statement is expected to carry neither LIMIT nor OFFSET,
         // though an offset is set.
         p.Limit.reset();
         p.Where.clear();
       },
       R"(SELECT "region" AS "区域", SUM("amount") AS "合计" FROM "sales" AS "Qwerty" GROUP BY "region" ORDER BY "region" ASC)"},
      {"count star, order star dropped, display name alias", "postgres",
       [](QueryParam& p) {
         // With no group aliases the column falls back to its display name, 区域名.
         p.GroupAlias.clear();
         // The distinct flag is set but has no effect on a star: the result is a plain COUNT(*).
         // With an empty alias the output is named "count".
         p.Fields = {SelectField{"*", "", SelectFieldOption{"COUNT", nullptr, true, std::nullopt}}};
         // Ordering by a star is skipped without an error, which leaves amount as the only sort
         // column.
         p.Order = {OrderByField{"*", true}, OrderByField{"amount", true}};
         p.Where.clear();
         p.Limit.reset();
       },
       R"(SELECT "region" AS "区域名", COUNT(*) AS "count" FROM "sales" AS "Qwerty" GROUP BY "region" ORDER BY "amount" DESC)"},
      {"count distinct by id, having", "postgres",
       [](QueryParam& p) {
         // The field is given by id with an empty alias, so the output takes the display name
         // "product".
         p.Fields = {
             SelectField{kSaleProduct, "",
                         SelectFieldOption{"count", nullptr, true, ConditionField{"", 2, Operator::kGt, ""}}},
             Sum("amount", "s")};
         // The condition carries no field name because its left side is the aggregate itself. Both
         // filters are joined by AND in HAVING, with the full aggregate repeated rather than its
         // alias: SUM("amount") BETWEEN 1 AND 5.
         p.Fields[1].Option->Filter =
             ConditionField{"", nlohmann::json::array({1, 5}), Operator::kBetween, ""};
         p.Where.clear();
         p.Limit.reset();
         p.Order.clear();
       },
       R"(SELECT "region" AS "区域", COUNT(DISTINCT("product")) AS "product", SUM("amount") AS "s" FROM "sales" AS "Qwerty" GROUP BY "region" HAVING ((COUNT(DISTINCT("product")) > 2) AND (SUM("amount") BETWEEN 1 AND 5)))"},
      {"computed value and group by id", "postgres",
       [](QueryParam& p) {
         p.Group = {kSaleRegion};
         // The computed field is written out as "amount" * 2 wherever it is used, in SELECT, WHERE
         // and ORDER BY, and the alias "double" is not used as a reference.
         p.Fields = {Sum(kSaleDouble, "")};
         p.Where = {{ConditionField{kSaleDouble, 3, Operator::kGte, ""}}};
         p.Order = {OrderByField{kSaleDouble, true}};
         p.Limit.reset();
       },
       R"(SELECT "region" AS "区域", SUM("amount" * 2) AS "double" FROM "sales" AS "Qwerty" WHERE ("amount" * 2 >= 3) GROUP BY "region" ORDER BY "amount" * 2 DESC)"},
      {"raw values", "postgres",
       [](QueryParam& p) {
         // With NoGroupBy the aggregators are ignored: amount is selected without SUM, and its
         // filter yields no HAVING, since there is no aggregate to filter on.
         p.NoGroupBy = true;
         p.Group.clear();
         p.GroupAlias.clear();
         p.Fields = {SelectField{"region", "r", std::nullopt}, Sum("amount", "a")};
         p.Fields[1].Option->Filter = ConditionField{"", 1, Operator::kGt, ""};
       },
       R"(SELECT "region" AS "r", "amount" AS "a" FROM "sales" AS "Qwerty" WHERE ("status" = 'done') ORDER BY "region" ASC LIMIT 10)"},
      {"dotted display name quoted whole", "postgres",
       [](QueryParam& p) {
         // A dot inside an alias must not split it into a qualified name: the expected output is
         // "a.b" as one identifier.
         p.GroupAlias = {"a.b"};
         p.Where.clear();
         p.Order.clear();
         p.Limit.reset();
       },
       R"(SELECT "region" AS "a.b", SUM("amount") AS "合计" FROM "sales" AS "Qwerty" GROUP BY "region")"},
      {"alias count mismatch", "postgres", [](QueryParam& p) { p.Group.push_back("status"); },
       "聚合字段数量与其别名数量不等", true},
      {"group star", "postgres", [](QueryParam& p) { p.Group = {"*"}; }, "group field not found: *", true},
      {"non-count star", "postgres", [](QueryParam& p) { p.Fields = {Sum("*", "x")}; },
       "非count聚合但field未匹配: name=*, alias=x, aggreagator=sum", true},
      {"unknown order", "postgres",
       [](QueryParam& p) {
         // Order and where keys must match a field of the list; an unknown one fails the statement
         // instead of being written into it.
         p.Order = {OrderByField{"nope", false}};
       },
       "field not matched: [nope]", true},
      {"unknown where", "postgres",
       [](QueryParam& p) {
         p.Where = {{ConditionField{"nope", 1, Operator::kEq, ""}}};
       },
       "field not matched: [nope]", true},
      {"bad aggregator", "postgres", [](QueryParam& p) { p.Fields[0].Option->Aggregator = "median"; },
       "无法处理的聚合函数: median", true},
  };
  for (const auto& c : cases) {
    // The edit changes its argument, so each case gets its own copy of the example.
    QueryParam p = ExampleParam();
    c.edit(p);
    GQB g = Builder(c.dialect);
    auto fields = Sales().Fields;
    auto r = g.ViewSQL(Sales(), p, fields);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->sql, c.want) << c.name;
    }
  }
}

TEST(ViewSqlTest, UnionViewQualifiesColumns) {
  GQB g = Builder("postgres");
  QueryParam p;
  // Grouping uses the original name, which finds f-3. The output is then qualified with the users
  // view and takes the display name user_name as its alias.
  p.Group = {"name"};
  p.Fields = {Sum("f-2", "total")};
  // The same field is found by its id here, and the quote in the value is doubled, giving
  // 'O''Neil'.
  p.Where = {{ConditionField{"f-3", "O'Neil", Operator::kNe, ""}}};
  auto fields = UnionFields();
  auto r = g.ViewSQL(OrdersUsersUnion(), p, fields);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(
      r->sql,
      R"(SELECT "u"."name" AS "user_name", SUM("o"."amount") AS "total" FROM "orders" AS "o" LEFT JOIN (SELECT * FROM "users" AS "u") AS "u" ON ("o"."user_id" = "u"."id") WHERE ("u"."name" != 'O''Neil') GROUP BY "u"."name")");
}

}  // namespace
}  // namespace ds::sql
