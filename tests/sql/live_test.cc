// Runs generated statements on the local PostgreSQL, MariaDB and SQLite against a small fixture
// (orders, users, sales) and compares the rows, hostile values and names included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "sql/fixture.h"
#include "sql/gqb.h"
#include "sql/live_db.h"

namespace ds::sql {
namespace {

using namespace std::string_literals;
using namespace testdata;
using testing::Rows;

// Holds the double quote, the backtick and the single quote as well as a comment marker, so it
// tests identifier quoting in each dialect used here.
const std::string kOddColumn = "ni\"ck`x'--";

struct Backend {
  const char* name;
  std::vector<const char*> dialects;  // every dialect whose statements this server must run
  bool keeps_nul;                     // can store a NUL inside text
};

// The first dialect of each entry also quotes the names and literals during set-up. MariaDB runs
// the statements of three dialects.
const Backend kBackends[] = {
    {"pg", {"postgres"}, false},
    {"mariadb", {"mariadb", "mysql", "mysql8cte"}, true},
    {"sqlite", {"sqlite3"}, true},
};

// Values that would change a statement if escaping failed: quotes, backslashes before a quote or
// at the end, comment marks, control characters, and the LIKE wildcards percent and underscore.
const std::vector<std::string> kHostile = {
    "O'Neil",          R"(a\' OR 1=1 -- )", "x'); DROP TABLE users; --",
    R"(back\\slash\)", "/* c */ -- d #e",   "tab\tnl\ncr\r",
    "\"dq\" `bq`",     "ctrl\x1aZ",         "percent%_under",
};

// Each test works in a schema, database or file of its own with a unique suffix, created in SetUp
// and removed in TearDown, so runs can share a server without seeing each other's tables.
class LiveSqlTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const Backend& b = GetParam();
    suffix_ = ds::testing::UniqueSuffix();
    if (std::string(b.name) == "pg") {
      // Held by its concrete type because Ok is not in LiveDb. It moves into db_ only once
      // connected, so after a skip db_ is still null and TearDown has nothing to drop.
      auto pg = std::make_unique<testing::PgDb>();
      if (!pg->Ok()) GTEST_SKIP() << "PostgreSQL not reachable";
      schema_ = "ds_sqltest_" + suffix_;
      db_ = std::move(pg);
      // Created without quotes but quoted in later statements. PostgreSQL folds unquoted names to
      // lower case, so the name must already be lower case for the two to match.
      ASSERT_EQ(db_->Exec("CREATE SCHEMA " + schema_), "");
    } else if (std::string(b.name) == "mariadb") {
      auto my = std::make_unique<testing::MariaDb>();
      if (!my->Ok()) GTEST_SKIP() << "MariaDB not reachable";
      schema_ = "ds_sqltest_" + suffix_;
      db_ = std::move(my);
      ASSERT_EQ(db_->Exec("CREATE DATABASE " + schema_ + " CHARACTER SET utf8mb4"), "");
    } else {
      // schema_ stays empty for SQLite, which leaves table names without a prefix both here and in
      // the builder.
      path_ = "/tmp/ds_sqltest_" + suffix_ + ".db";
      db_ = std::make_unique<testing::SqliteDb>(path_);
    }
    const Dialect& d = *FindDialect(GetParam().dialects[0]);
    auto t = [&](const char* name) {
      return (schema_.empty() ? "" : d.Quote(schema_) + ".") + d.Quote(name);
    };
    // The expected rows depend on this data. Order 4 belongs to user 99, who does not exist, so a
    // left join yields a null name. One west sale has a null product and the other an empty one.
    const std::vector<std::string> ddl = {
        "CREATE TABLE " + t("orders") + " (id INTEGER, amount INTEGER, user_id INTEGER, paid BOOLEAN)",
        "CREATE TABLE " + t("users") + " (id INTEGER, name VARCHAR(100), " + d.Quote(kOddColumn) +
            " VARCHAR(10))",
        "CREATE TABLE " + t("sales") +
            " (region VARCHAR(20), amount INTEGER, status VARCHAR(20), product VARCHAR(20))",
        "INSERT INTO " + t("orders") +
            " VALUES (1, 10, 1, TRUE), (2, 20, 2, FALSE), (3, 5, 1, TRUE), (4, 7, 99, FALSE)",
        "INSERT INTO " + t("users") + " VALUES (1, 'alice', 'al'), (2, 'bob', 'bo')",
        "INSERT INTO " + t("sales") +
            " VALUES ('north', 10, 'done', 'a'), ('north', 20, 'done', 'b'), ('south', 5, 'done', 'a'), "
            "('south', 7, 'open', 'b'), ('east', 3, 'done', 'c'), ('west', 1, 'open', NULL), ('west', 2, "
            "'open', '')",
    };
    for (const auto& s : ddl) ASSERT_EQ(db_->Exec(s), "") << s;
    // Hostile names go in through our own literals: reading them back proves the escaping.
    std::vector<std::string> names = kHostile;
    // The s suffix makes a std::string that keeps the part after the NUL; a plain literal would
    // end there.
    if (GetParam().keeps_nul) names.push_back("nul\0inside"s);
    // Ids start at 100, clear of users 1 and 2 and of the missing user 99, so value i is always
    // found under id 100 + i.
    for (size_t i = 0; i < names.size(); ++i)
      ASSERT_EQ(db_->Exec("INSERT INTO " + t("users") + " VALUES (" + std::to_string(100 + i) + ", " +
                          d.TextLiteral(names[i]) + ", NULL)"),
                "")
          << names[i];
    hostile_ = names;
  }

  void TearDown() override {
    // Null when SetUp skipped because the server could not be reached.
    if (!db_) return;
    if (std::string(GetParam().name) == "pg") {
      EXPECT_EQ(db_->Exec("DROP SCHEMA " + schema_ + " CASCADE"), "");
    } else if (std::string(GetParam().name) == "mariadb") {
      EXPECT_EQ(db_->Exec("DROP DATABASE " + schema_), "");
    } else {
      // Closes the connection before the file is deleted.
      db_.reset();
      std::remove(path_.c_str());
    }
  }

  // Adds the odd column to the users dataset and sets the schema made in SetUp, so generated
  // statements reach this test's tables.
  GQB Builder(const char* dialect) {
    auto users = Users();
    users.Fields.push_back(Field("00000000-0000-4000-8000-000000000013", kOddColumn, "odd'alias\"", 2));
    auto g = GQB::ForDialect(dialect, {Orders(), users, Sales()});
    EXPECT_TRUE(g.ok());
    g->SetSchema(schema_);
    return std::move(g).value();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failure is
  // recorded and the code goes on. Rows are sorted as text by default, which makes results
  // comparable without an ORDER BY, so expected rows must be listed in text order: "10" comes
  // before "5".
  Rows Run(const Result<SqlText>& stmt, bool sort = true) {
    EXPECT_TRUE(stmt.ok()) << stmt.error().Text();
    // The EXPECT above does not stop, and there is no statement to run after an error.
    if (!stmt.ok()) return {};
    Rows rows;
    const std::string err = db_->Query(stmt->sql, rows);
    EXPECT_EQ(err, "") << stmt->sql;
    if (sort) std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::unique_ptr<testing::LiveDb> db_;
  std::string schema_, path_, suffix_;
  std::vector<std::string> hostile_;
};

SelectField Agg(const std::string& name, const std::string& agg, const std::string& alias = "") {
  return SelectField{name, alias, SelectFieldOption{agg, nullptr, false, std::nullopt}};
}

TEST_P(LiveSqlTest, DatasetSelectsAndPreviewsRun) {
  for (const char* dialect : GetParam().dialects) {
    SCOPED_TRACE(dialect);
    GQB g = Builder(dialect);
    // All four orders come back, the last with "NULL" because the left join keeps an order without
    // a user.
    EXPECT_EQ(Run(g.CreateDsSQL(OrdersUsersUnion(), dataset::Paging{})),
              (Rows{{"1", "10", "alice"}, {"2", "20", "bob"}, {"3", "5", "alice"}, {"4", "7", "NULL"}}));
    auto fields = UnionFields();
    // Skips 1 * 2 rows and takes two of the four. Only the number is checked, since without an
    // order the server may choose which rows they are.
    auto preview = Run(g.PreviewSQLSQ("", OrdersUsersUnion(), fields, dataset::Paging{1, 2, 0, 2}));
    EXPECT_EQ(preview.size(), 2u);
    auto sales_fields = Sales().Fields;
    EXPECT_EQ(Run(g.PreviewSQLSQ("", Sales(), sales_fields, dataset::StandardPreviewPaging())).size(), 7u);
    // Skips 3 * 2 = 6 of the seven sales, which leaves one.
    EXPECT_EQ(Run(g.PreviewSQLSQ("", Sales(), sales_fields, dataset::Paging{3, 2, 0, 2})).size(), 1u);
  }
}

TEST_P(LiveSqlTest, ViewStatementsReturnTheExpectedRows) {
  struct Case {
    const char* name;
    std::function<void(QueryParam&)> make;
    Rows want;
  } cases[] = {
      {"example",
       [](QueryParam& p) {
         p.Group = {"region"};
         p.GroupAlias = {"区域"};
         p.Fields = {Agg("amount", "sum", "合计")};
         // Leaves out the open south sale of 7, so south sums to 5, and north to 10 + 20 = 30.
         p.Where = {{ConditionField{"status", "done", Operator::kEq, ""}}};
         p.Order = {OrderByField{"region", false}};
         p.Limit = 10;
       },
       {{"east", "3"}, {"north", "30"}, {"south", "5"}}},
      {"having and contains",
       [](QueryParam& p) {
         p.Group = {"region"};
         p.Fields = {Agg("amount", "SUM")};
         // "th" matches north and south. North sums to 30 and passes, while south has 5 + 7 = 12
         // and is dropped by the filter.
         p.Fields[0].Option->Filter = ConditionField{"", 20, Operator::kGt, ""};
         p.Where = {{ConditionField{"region", "th", Operator::kContains, ""}}};
       },
       {{"north", "30"}}},
      {"count star per status",
       [](QueryParam& p) {
         p.Group = {"status"};
         p.Fields = {Agg("*", "count")};
       },
       {{"done", "4"}, {"open", "3"}}},
      {"count distinct products by id",
       [](QueryParam& p) {
         // No group, so the whole table gives one row. The distinct products are a, b, c and the
         // empty string; the null is not counted.
         p.Fields = {SelectField{kSaleProduct, "n", SelectFieldOption{"COUNT", nullptr, true, std::nullopt}}};
       },
       {{"4"}}},
      {"isnull raw",
       [](QueryParam& p) {
         p.NoGroupBy = true;
         p.Fields = {SelectField{"amount", "", std::nullopt}};
         // Matches the empty string as well as null: amount 1 has a null product and amount 2 an
         // empty one.
         p.Where = {{ConditionField{"product", nullptr, Operator::kIsNull, ""}}};
       },
       {{"1"}, {"2"}}},
      {"in list or group",
       [](QueryParam& p) {
         p.Group = {"region"};
         p.Fields = {Agg("*", "COUNT")};
         // A list with kEq means membership. The two outer groups are joined by OR, so north
         // enters through its sale of 20 and counts 1.
         p.Where = {{ConditionField{"region", nlohmann::json::array({"east", "west"}), Operator::kEq, ""}},
                    {ConditionField{"amount", 20, Operator::kGte, ""}}};
       },
       {{"east", "1"}, {"north", "1"}, {"west", "2"}}},
      {"between and not in",
       [](QueryParam& p) {
         p.NoGroupBy = true;
         p.Fields = {SelectField{"amount", "", std::nullopt}};
         // Both conditions must hold. The range keeps 10, 5 and 7, its bounds included, and
         // excluding south removes 5 and 7.
         p.Where = {{ConditionField{"amount", nlohmann::json::array({5, 10}), Operator::kBetween, ""},
                     ConditionField{"region", nlohmann::json::array({"south"}), Operator::kNe, ""}}};
       },
       {{"10"}}},
      {"computed field with offset",
       [](QueryParam& p) {
         p.NoGroupBy = true;
         p.Fields = {SelectField{kSaleDouble, "", std::nullopt}};
         // Doubled amounts run 40, 20, 14, 10 and down. Skipping one and taking two gives 20 and
         // 14, which Run then sorts into the listed order.
         p.Order = {OrderByField{kSaleDouble, true}};
         p.Limit = 2;
         p.Offset = 1;
       },
       {{"14"}, {"20"}}},
  };
  for (const char* dialect : GetParam().dialects) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dialect) + ": " + c.name);
      QueryParam p;
      c.make(p);
      GQB g = Builder(dialect);
      auto fields = Sales().Fields;
      EXPECT_EQ(Run(g.ViewSQL(Sales(), p, fields)), c.want);
    }
  }
}

TEST_P(LiveSqlTest, BooleanFilterAndUnionView) {
  for (const char* dialect : GetParam().dialects) {
    SCOPED_TRACE(dialect);
    GQB g = Builder(dialect);
    QueryParam p;
    p.NoGroupBy = true;
    p.Fields = {SelectField{"id", "", std::nullopt}};
    p.Where = {{ConditionField{"paid", true, Operator::kEq, ""}}};
    auto fields = Orders().Fields;
    // Orders leaves out the paid column, so the filter could not resolve it without this entry.
    fields.push_back(Field("f-paid", "paid", "paid", 3));
    EXPECT_EQ(Run(g.ViewSQL(Orders(), p, fields)), (Rows{{"1"}, {"3"}}));

    QueryParam u;
    u.Group = {"name"};
    u.Fields = {Agg("f-2", "sum", "total")};
    auto ufields = UnionFields();
    // Alice has orders of 10 and 5, bob one of 20, and the order without a user forms a group of
    // its own under null.
    EXPECT_EQ(Run(g.ViewSQL(OrdersUsersUnion(), u, ufields)),
              (Rows{{"NULL", "7"}, {"alice", "15"}, {"bob", "20"}}));
  }
}

TEST_P(LiveSqlTest, HostileValuesAndNamesStayData) {
  for (const char* dialect : GetParam().dialects) {
    GQB g = Builder(dialect);
    for (size_t i = 0; i < hostile_.size(); ++i) {
      SCOPED_TRACE(std::string(dialect) + " value #" + std::to_string(i));
      QueryParam p;
      p.NoGroupBy = true;
      p.Fields = {SelectField{"id", "", std::nullopt}};
      p.Where = {{ConditionField{"name", hostile_[i], Operator::kEq, ""}}};
      auto fields = Users().Fields;
      // Exactly one row with the right id shows that the value came through unchanged: a broken
      // escape would give an error, no row or too many.
      EXPECT_EQ(Run(g.ViewSQL(Users(), p, fields)), (Rows{{std::to_string(100 + i)}}));
      p.Where = {{ConditionField{"name", hostile_[i], Operator::kStartsWith, ""}}};
      Rows like = Run(g.ViewSQL(Users(), p, fields));
      EXPECT_LE(like.size(), 2u);  // a pattern, but never the whole table
    }
    // An odd column name selected, aliased and filtered.
    QueryParam p;
    p.NoGroupBy = true;
    p.Fields = {SelectField{kOddColumn, "", std::nullopt}};
    p.Where = {{ConditionField{kOddColumn, "al", Operator::kEq, ""}}};
    auto fields = Users().Fields;
    // The display name becomes the output alias, so its quotes are tested along with those of the
    // column name.
    fields.push_back(Field("odd", kOddColumn, "odd'alias\"", 2));
    EXPECT_EQ(Run(g.ViewSQL(Users(), p, fields)), (Rows{{"al"}}));
  }
  if (!GetParam().keeps_nul) {
    // PostgreSQL cannot hold NUL in text: the statement is refused, nothing else happens.
    GQB g = Builder("postgres");
    QueryParam p;
    p.NoGroupBy = true;
    p.Fields = {SelectField{"id", "", std::nullopt}};
    // If the text after the NUL were read as SQL, the OR condition would match every user.
    p.Where = {{ConditionField{"name", "x\0' OR 1=1 --"s, Operator::kEq, ""}}};
    auto fields = Users().Fields;
    auto stmt = g.ViewSQL(Users(), p, fields);
    // The builder still produces a statement; the failure is expected when it is run.
    ASSERT_TRUE(stmt.ok());
    Rows rows;
    EXPECT_NE(db_->Query(stmt->sql, rows), "");
    EXPECT_TRUE(rows.empty());
  }
  Rows count;
  // Sent directly and not through the generator, so the check does not depend on the code under
  // test.
  ASSERT_EQ(db_->Query("SELECT COUNT(*) FROM " + (schema_.empty() ? "" : schema_ + ".") + "users", count),
            "");
  // The two named users plus the hostile ones must all still be there, which shows that no value
  // altered the table: 11 rows on PostgreSQL, and 12 where the NUL value was added.
  EXPECT_EQ(count, (Rows{{std::to_string(2 + hostile_.size())}}));
}

// Names each run after its backend. GoogleTest wants such names unique and made of letters and
// digits, so a new backend name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Servers, LiveSqlTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ds::sql
