// The statements of built interfaces in every dialect, and raw statements filled with hostile values.
#include <gtest/gtest.h>

#include "invoke/db_operation.h"
#include "invoke/raw_sql.h"
#include "sql/dialect.h"

namespace {

using ds::invoke::DBOperationConfig;
using ds::invoke::GenSQL;
using nlohmann::json;

// Returns a value, so it cannot use gtest's ASSERT macros: a setting that does not parse is
// recorded as a failure and the test goes on with a default configuration.
DBOperationConfig Config(const json& j) {
  auto c = ds::invoke::ParseDBOperationConfig(j);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : DBOperationConfig{};
}

// One setting and what GenSQL must make of it for one dialect. The error comes last with a
// default, so cases that succeed can leave it out.
struct GenCase {
  const char* name;
  const char* dialect;
  json setting;
  std::string sql;  // empty: fails with `error`
  // Null means that the statement carries no argument list at all, as for raw SQL; an empty array
  // means a list without entries, as for inserts, whose values are written into the text.
  json args;
  std::string error = {};
};

// gtest finds this by argument lookup and uses it to describe the parameter; without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const GenCase& c, std::ostream* os) {
  *os << c.name << " (" << c.dialect << ")";
}

class GenSqlTest : public ::testing::TestWithParam<GenCase> {
 protected:
  // Runs once before the suite's first test, so the dialects are known when GenSQL is given their
  // names. RawSqlTest registers them too, because a test filter may run either suite alone.
  static void SetUpTestSuite() { ds::sql::RegisterServiceDialects(); }
};

TEST_P(GenSqlTest, WritesTheStatementOfTheDialect) {
  const GenCase& c = GetParam();
  auto got = GenSQL(Config(c.setting), c.dialect);
  if (c.sql.empty()) {
    ASSERT_FALSE(got.ok()) << got->sql;
    EXPECT_EQ(got.error().Text(), c.error);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->sql, c.sql);
  // An absent argument list is turned into JSON null, so that one comparison covers both the
  // absent and the present list.
  EXPECT_EQ(got->args ? json(*got->args) : json(nullptr), c.args);
}

// The tags are deliberately not in alphabetical order: the statements list `age` before `name`, so
// columns are sorted by field name. The quote in O'Neil must come out doubled. A row that already
// exists is skipped in each dialect's own way: INSERT IGNORE, OR IGNORE, ON CONFLICT DO NOTHING,
// or for mssql a TRY block that rethrows errors other than the two numbers it lists.
const json kInsert = {
    {"sendType", "insert"},
    {"tableName", "t"},
    {"tags", {{{"field", "name"}, {"value", "O'Neil"}}, {{"field", "age"}, {"value", 10}}}}};
// "id" is the primary key, so it is inserted and used to find the existing row, but is not among
// the columns updated: the update part sets only `age` to 2.5 and `name` to 'b'. Postgres and
// sqlite name the key in ON CONFLICT, mssql in the ON clause of its MERGE; the MySQL family does
// not name it.
const json kUpdate = {{"sendType", "update"},
                      {"tableName", "t"},
                      {"tags",
                       {{{"field", "name"}, {"value", "b"}},
                        {{"field", "id"}, {"value", 3}, {"isPrimaryKey", true}},
                        {{"field", "age"}, {"value", 2.5}}}}};
// One tag for each form of condition: a list becomes IN, an operator is written as its sign, and
// null becomes IS NULL. Conditions are sorted by field, and the arguments follow that order, not
// the order of the tags: age binds 3 as $1, gone binds nothing, and name binds "a" and "b" as $2
// and $3.
const json kDelete = {{"sendType", "delete"},
                      {"tableName", "t"},
                      {"tags",
                       {{{"field", "name"}, {"value", {"a", "b"}}},
                        {{"field", "age"}, {"value", 3}, {"operator", "GTE"}},
                        {{"field", "gone"}, {"value", nullptr}}}}};

// Works on its own copy of the base, so the shared settings stay unchanged for the other cases.
// The key is replaced as a whole: new tags do not join the old ones.
json With(json base, const char* key, json value) {
  base[key] = std::move(value);
  return base;
}

// Empty tags are an error for an insert, but a delete without tags has no WHERE and empties the
// table. An update needs a primary key and at least one further field, with a different error for
// each lack. When a delete names a field twice, the last tag counts: n with 1 and then 2 gives "n"
// = $1 bound to 2. Operators are accepted in upper and lower case, as "GTE" and "neq" show. Quotes
// inside table and field names are doubled, so the whole text remains a single name.
INSTANTIATE_TEST_SUITE_P(
    Statements, GenSqlTest,
    ::testing::Values(
        GenCase{"raw whatever the send type",
                "postgres",
                {{"rawMode", true}, {"sendType", "delete"}, {"sql", "SELECT 1"}},
                "SELECT 1",
                nullptr},
        GenCase{"query needs raw mode",
                "postgres",
                {{"sendType", "query"}},
                "",
                nullptr,
                "query操作只能用原生模式"},
        GenCase{"unknown send type", "postgres", {{"sendType", "merge"}}, "", nullptr, "任务类型无效:merge"},
        GenCase{"insert mysql", "mysql", kInsert,
                "INSERT IGNORE INTO `t` (`age`, `name`) VALUES (10, 'O''Neil')", json::array()},
        GenCase{"insert mariadb", "mariadb", kInsert,
                "INSERT IGNORE INTO `t` (`age`, `name`) VALUES (10, 'O''Neil')", json::array()},
        GenCase{"insert postgres", "postgres", kInsert,
                R"(INSERT INTO "t" ("age", "name") VALUES (10, 'O''Neil') ON CONFLICT DO NOTHING)",
                json::array()},
        GenCase{"insert sqlite", "sqlite3", kInsert,
                "INSERT OR IGNORE INTO `t` (`age`, `name`) VALUES (10, 'O''Neil') ON CONFLICT DO NOTHING",
                json::array()},
        GenCase{
            "insert mssql", "mssql", kInsert,
            R"(BEGIN TRY INSERT INTO "t" ("age", "name") VALUES (10, 'O''Neil'); END TRY BEGIN CATCH IF ERROR_NUMBER() NOT IN (2601, 2627) THROW; END CATCH)",
            json::array()},
        GenCase{"insert boolean", "postgres", With(kInsert, "tags", {{{"field", "ok"}, {"value", true}}}), "",
                nullptr, "不支持的数据类型:true"},
        GenCase{"insert without tags", "postgres", With(kInsert, "tags", json::array()), "", nullptr,
                "没有数据，无法更新"},
        GenCase{"upsert mysql", "mysql8cte", kUpdate,
                "INSERT IGNORE INTO `t` (`age`, `id`, `name`) VALUES (2.5, 3, 'b') ON DUPLICATE KEY UPDATE "
                "`age`=2.5, `name`='b'",
                json::array()},
        GenCase{"upsert mariadb", "mariadb", kUpdate,
                "INSERT IGNORE INTO `t` (`age`, `id`, `name`) VALUES (2.5, 3, 'b') ON DUPLICATE KEY UPDATE "
                "`age`=2.5, `name`='b'",
                json::array()},
        GenCase{
            "upsert postgres", "postgres", kUpdate,
            R"(INSERT INTO "t" ("age", "id", "name") VALUES (2.5, 3, 'b') ON CONFLICT ("id") DO UPDATE SET "age"=2.5, "name"='b')",
            json::array()},
        GenCase{"upsert sqlite", "sqlite3", kUpdate,
                "INSERT OR IGNORE INTO `t` (`age`, `id`, `name`) VALUES (2.5, 3, 'b') ON CONFLICT (`id`) DO "
                "UPDATE "
                "SET `age`=2.5, `name`='b'",
                json::array()},
        GenCase{
            "upsert mssql", "mssql", kUpdate,
            R"(MERGE INTO "t" WITH (HOLDLOCK) AS t USING (SELECT 2.5 AS "age", 3 AS "id", 'b' AS "name") AS s ON (t."id"=s."id") WHEN MATCHED THEN UPDATE SET t."age"=s."age", t."name"=s."name" WHEN NOT MATCHED THEN INSERT ("age", "id", "name") VALUES (s."age", s."id", s."name");)",
            json::array()},
        GenCase{"upsert with only a key", "postgres",
                With(kUpdate, "tags", {{{"field", "id"}, {"value", 1}, {"isPrimaryKey", true}}}), "", nullptr,
                "没有数据，无法更新"},
        GenCase{"upsert without key", "postgres", With(kUpdate, "tags", {{{"field", "a"}, {"value", 1}}}), "",
                nullptr, "更新数据时需指定主键"},
        GenCase{"delete postgres", "postgres", kDelete,
                R"(DELETE FROM "t" WHERE ("age" >= $1) AND ("gone" IS NULL) AND ("name" IN ($2, $3)))",
                json::array({3, "a", "b"})},
        GenCase{"delete mysql", "mysql", kDelete,
                "DELETE FROM `t` WHERE (`age` >= ?) AND (`gone` IS NULL) AND (`name` IN (?, ?))",
                json::array({3, "a", "b"})},
        GenCase{"delete mariadb", "mariadb", kDelete,
                "DELETE FROM `t` WHERE (`age` >= ?) AND (`gone` IS NULL) AND (`name` IN (?, ?))",
                json::array({3, "a", "b"})},
        GenCase{"delete sqlite", "sqlite3", kDelete,
                "DELETE FROM `t` WHERE (`age` >= ?) AND (`gone` IS NULL) AND (`name` IN (?, ?))",
                json::array({3, "a", "b"})},
        GenCase{"delete mssql", "mssql", kDelete,
                R"(DELETE FROM "t" WHERE ("age" >= @p1) AND ("gone" IS NULL) AND ("name" IN (@p2, @p3)))",
                json::array({3, "a", "b"})},
        GenCase{"delete or", "postgres",
                With(With(kDelete, "exOr", true), "tags",
                     {{{"field", "b"}, {"value", 1}}, {{"field", "a"}, {"value", "x"}, {"operator", "neq"}}}),
                R"(DELETE FROM "t" WHERE ("a" <> $1) OR ("b" = $2))", json::array({"x", 1})},
        GenCase{"delete range", "postgres",
                With(kDelete, "tags", {{{"field", "n"}, {"value", {1, 5}}, {"operator", "notbetween"}}}),
                R"(DELETE FROM "t" WHERE ("n" NOT BETWEEN $1 AND $2))", json::array({1, 5})},
        GenCase{"delete later tag wins", "postgres",
                With(kDelete, "tags", {{{"field", "n"}, {"value", 1}}, {{"field", "n"}, {"value", 2}}}),
                R"(DELETE FROM "t" WHERE ("n" = $1))", json::array({2})},
        GenCase{"delete everything", "postgres", With(kDelete, "tags", json::array()), R"(DELETE FROM "t")",
                json::array()},
        GenCase{"delete unknown operator", "postgres",
                With(kDelete, "tags", {{{"field", "n"}, {"value", 1}, {"operator", "near"}}}), "", nullptr,
                "unsupported expression type near"},
        GenCase{"hostile names stay names",
                "postgres",
                {{"sendType", "insert"},
                 {"tableName", "t\"; DROP TABLE x; --"},
                 {"tags", {{{"field", "a\"b"}, {"value", "v"}}}}},
                R"(INSERT INTO "t""; DROP TABLE x; --" ("a""b") VALUES ('v') ON CONFLICT DO NOTHING)",
                json::array()}));

// One template, the variables to fill it with and the statement expected. As an empty result
// stands for refusal, a template that renders to nothing cannot be a case here.
struct RawCase {
  const char* name;
  const char* dialect;
  const char* sql;
  json vars;
  std::string want;  // empty: refused
};

// The dialect is part of the description because some cases share a name and differ only in it.
void PrintTo(const RawCase& c, std::ostream* os) {
  *os << c.name << " (" << c.dialect << ")";
}

class RawSqlTest : public ::testing::TestWithParam<RawCase> {
 protected:
  static void SetUpTestSuite() { ds::sql::RegisterServiceDialects(); }
};

TEST_P(RawSqlTest, ValuesAreWrittenForTheirPlace) {
  const RawCase& c = GetParam();
  ds::tmpl::TemplateEnv env;
  // The variables are handed over as JSON text, hence the dump.
  auto got = ds::invoke::RenderRawSql(env, c.vars.dump(), c.sql, c.dialect);
  if (c.want.empty()) {
    // Only the refusal itself is checked, not its error text.
    EXPECT_FALSE(got.ok()) << *got;
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Most of the texts try to leave the place they are put in: s ends a single-quoted string, b does
// so behind a backslash, q ends a double-quoted one, d a dollar quote and nl a line comment. obj
// has a quote inside its JSON text.
const json kHostile = {{"id", 7},
                       {"ids", {1, 2}},
                       {"s", "x' OR '1'='1"},
                       {"b", "x\\' OR 1=1 -- "},
                       {"q", "a\" OR \"1\"=\"1"},
                       {"d", "$$; DROP TABLE t; --"},
                       {"nl", "1\nDROP TABLE t"},
                       {"obj", {{"a", 1}, {"b", "it's"}}}};

// The same value is written differently depending on where it lands. Outside quotes, a number
// stays bare, a list becomes "1, 2" and text gets quotes of its own; inside quotes, only its
// content is escaped, and lists and objects become JSON text. Where a backslash escapes, as on
// mariadb or in E'', it is doubled along with the quote: x\' turns into x\\''. Within a comment
// even the number 7 is refused, and a dollar quote refuses a value with a dollar sign. A missing
// variable gives empty text.
INSTANTIATE_TEST_SUITE_P(
    Templates, RawSqlTest,
    ::testing::Values(
        RawCase{"number outside quotes", "postgres", "SELECT * FROM t WHERE id = {{id}}", kHostile,
                "SELECT * FROM t WHERE id = 7"},
        RawCase{"list outside quotes", "postgres", "SELECT * FROM t WHERE id IN ({{ids}})", kHostile,
                "SELECT * FROM t WHERE id IN (1, 2)"},
        RawCase{"text outside quotes becomes a literal", "postgres", "SELECT {{s}}", kHostile,
                "SELECT 'x'' OR ''1''=''1'"},
        RawCase{"text inside quotes", "postgres", "SELECT * FROM t WHERE n = '{{s}}'", kHostile,
                "SELECT * FROM t WHERE n = 'x'' OR ''1''=''1'"},
        RawCase{"backslash inside quotes on mariadb", "mariadb", "SELECT * FROM t WHERE n = '{{b}}'",
                kHostile, R"(SELECT * FROM t WHERE n = 'x\\'' OR 1=1 -- ')"},
        RawCase{"double-quoted text on mysql", "mysql", "SELECT * FROM t WHERE n = \"{{q}}\"", kHostile,
                R"(SELECT * FROM t WHERE n = "a"" OR ""1""=""1")"},
        RawCase{"quoted name on postgres", "postgres", "SELECT \"{{q}}\" FROM t", kHostile,
                R"(SELECT "a"" OR ""1""=""1" FROM t)"},
        RawCase{"escape string on postgres", "postgres", "SELECT E'{{b}}'", kHostile,
                R"(SELECT E'x\\'' OR 1=1 -- ')"},
        RawCase{"after a quoted quote", "postgres", "SELECT 'it''s {{id}}'", kHostile, "SELECT 'it''s 7'"},
        RawCase{"dollar quote refuses a dollar", "postgres", "SELECT $$ {{d}} $$", kHostile, ""},
        RawCase{"inside a line comment", "postgres", "SELECT 1 -- {{nl}}", kHostile, ""},
        RawCase{"inside a block comment", "sqlite3", "SELECT 1 /* {{id}} */", kHostile, ""},
        RawCase{"after the comment ends", "sqlite3", "SELECT 1 /* x */ + {{id}}", kHostile,
                "SELECT 1 /* x */ + 7"},
        RawCase{"missing variable", "postgres", "SELECT '{{nope}}'", kHostile, "SELECT ''"},
        RawCase{"object inside quotes is its JSON text", "postgres", "SELECT '{{obj}}'::jsonb", kHostile,
                R"(SELECT '{"a":1,"b":"it''s"}'::jsonb)"},
        RawCase{"list inside quotes is its JSON text", "sqlite3", "SELECT '{{ids}}'", kHostile,
                "SELECT '[1,2]'"},
        RawCase{"escaped dollar marker", "postgres", "SELECT '@#$1'", kHostile, "SELECT '$1'"}));

// Values written flush against the statement's own characters: the lexers read the longest token
// they can, so without a space "1-" and -1 would give "1--1", a comment hiding the rest of the line.
const json kNeighbours = {{"neg", -1}, {"negf", -1.5}, {"negs", {-1, -2}},
                          {"n", 7},    {"big", 1e300}, {"frac", 2.5},
                          {"s", "x"},  {"bs", "a\\"},  {"t", "\\' OR 1=1 --"}};

// A space goes in only where the value would merge with the character before it. A negative number
// gets one after -, /, *, @ or =, but not after a blank, a parenthesis, a comma or at the start; a
// positive 7 gets none, so "1-7/7*7" stays tight. Digits may extend a name, as in t_7, but 1e+300
// may not, and 2.5 after a 1 is set apart because it would read as 12.5. Text is set apart from a
// neighbouring quote on either side, since two quotes in a row mean an escaped one.
INSTANTIATE_TEST_SUITE_P(
    Neighbours, RawSqlTest,
    ::testing::Values(
        RawCase{"minus before a negative number", "postgres", "SELECT * FROM t WHERE id >= 1-{{neg}}",
                kNeighbours, "SELECT * FROM t WHERE id >= 1- -1"},
        RawCase{"minus before a negative number", "sqlite3", "SELECT 1-{{neg}}", kNeighbours, "SELECT 1- -1"},
        RawCase{"minus before a negative number", "mssql", "SELECT 1-{{neg}}", kNeighbours, "SELECT 1- -1"},
        RawCase{"minus before a negative number", "mysql", "SELECT 1-{{neg}}", kNeighbours, "SELECT 1- -1"},
        RawCase{"minus before a negative fraction", "postgres", "SELECT 1-{{negf}}", kNeighbours,
                "SELECT 1- -1.5"},
        RawCase{"minus before a list opening with a negative", "postgres", "SELECT 1-{{negs}}", kNeighbours,
                "SELECT 1- -1, -2"},
        RawCase{"slash before a negative number", "postgres", "SELECT 10/{{neg}}", kNeighbours,
                "SELECT 10/ -1"},
        RawCase{"star before a negative number", "postgres", "SELECT 2*{{neg}}", kNeighbours, "SELECT 2* -1"},
        RawCase{"operator that would take the sign", "postgres", "SELECT @{{neg}}", kNeighbours,
                "SELECT @ -1"},
        RawCase{"comparison that would take the sign", "postgres", "SELECT 1 WHERE 2 !={{neg}}", kNeighbours,
                "SELECT 1 WHERE 2 != -1"},
        RawCase{"two values side by side", "postgres", "SELECT {{n}}{{neg}}", kNeighbours, "SELECT 7 -1"},
        RawCase{"after a blank", "postgres", "SELECT {{neg}}", kNeighbours, "SELECT -1"},
        RawCase{"at the start", "postgres", "{{neg}}", kNeighbours, "-1"},
        RawCase{"after an opening parenthesis", "postgres", "SELECT ({{neg}})", kNeighbours, "SELECT (-1)"},
        RawCase{"after a comma", "postgres", "SELECT 1 WHERE 1 IN (2,{{neg}})", kNeighbours,
                "SELECT 1 WHERE 1 IN (2,-1)"},
        RawCase{"list after a parenthesis", "postgres", "SELECT 1 WHERE 1 IN ({{negs}})", kNeighbours,
                "SELECT 1 WHERE 1 IN (-1, -2)"},
        RawCase{"negative number before a minus", "postgres", "SELECT {{neg}}-1", kNeighbours, "SELECT -1-1"},
        RawCase{"positive number after minus, slash and star", "postgres", "SELECT 1-{{n}}/{{n}}*{{n}}",
                kNeighbours, "SELECT 1-7/7*7"},
        RawCase{"fraction before a comment opener", "postgres", "SELECT {{frac}}/* c */", kNeighbours,
                "SELECT 2.5/* c */"},
        RawCase{"exponent after a name", "postgres", "SELECT t_{{big}}", kNeighbours, "SELECT t_ 1e+300"},
        RawCase{"fraction after a number", "postgres", "SELECT 1{{frac}}", kNeighbours, "SELECT 1 2.5"},
        RawCase{"digits after a name stay joined", "postgres", "SELECT t_{{n}}", kNeighbours, "SELECT t_7"},
        RawCase{"text after a closing quote", "postgres", "SELECT 'a'{{s}}", kNeighbours, "SELECT 'a' 'x'"},
        RawCase{"text before an opening quote", "postgres", "SELECT {{s}}'b'", kNeighbours, "SELECT 'x' 'b'"},
        // An E'…' literal followed by a quote would continue as one escape string, reading the next
        // value's backslash as an escape.
        RawCase{"escape string before a quoted value", "postgres", "SELECT {{bs}}'{{t}}'", kNeighbours,
                R"(SELECT E'a\\' '\'' OR 1=1 --')"}));

// Only statements that plainly read are shared between callers; anything that may write is not.
TEST(LooksLikeReadTest, ReadsAndWrites) {
  // The first word alone does not decide. Comments and opening parentheses before it are skipped
  // and case is ignored, but a WITH that holds a DELETE, a SELECT with INTO and a second statement
  // after a semicolon all count as writes. In doubt the answer is false: CALL may do anything, and
  // an empty text or a lone comment does not plainly read.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"SELECT id FROM items WHERE id = 1", true},
      {"  -- the newest\n/* first */ (SELECT 1) UNION (SELECT 2)", true},
      {"with t as (select 1) select * from t", true},
      {"SHOW server_version", true},
      {"INSERT INTO items (id) VALUES (1)", false},
      {"WITH gone AS (DELETE FROM items RETURNING id) SELECT * FROM gone", false},
      {"SELECT * INTO copy FROM items", false},
      {"SELECT 1; DROP TABLE items", false},
      {"update items set name = 'x'", false},
      {"CALL refresh()", false},
      {"", false},
      {"-- only a comment", false},
  };
  for (const auto& [sql, read] : cases) EXPECT_EQ(ds::invoke::LooksLikeRead(sql), read) << sql;
}

}  // namespace
