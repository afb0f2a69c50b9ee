/*
 * Checks how filter conditions, relative time texts, aggregations and stored query parameters turn
 * into SQL text or errors. The filter tests put a dialect and a fixed clock into an ExprEnv, so
 * relative dates give the same text on every run. FilterExpression renders one condition;
 * WhereExpWF and WhereExpCL join such conditions with AND and OR, drop those that cannot be
 * rendered and fail on a field they do not know. Expected times carry the offset of the zone that
 * is set before the tests run.
 */
#include "sql/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/time_text.h"
#include "sql/fixture.h"
#include "sql/gqb.h"

namespace ds::sql {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Every case here reads local time in a zone eight hours ahead of UTC.
const bool kZoneSet = [] {
  // The last argument replaces a TZ that is already set, so the results do not depend on the
  // machine. This initialiser stands before the tests in the file and so runs before they do.
  setenv("TZ", "Asia/Shanghai", 1);
  // Makes the C library read the changed TZ.
  tzset();
  return true;
}();

// The result is dereferenced unchecked, so the text must be valid RFC 3339. Its offset fixes the
// instant, whatever the local zone is.
Time At(const char* rfc3339) {
  return *ParseRfc3339(rfc3339);
}

// Errors become text as well, so one table can hold both ranges and refusals.
std::string Range(const Result<std::pair<Time, Time>>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  return FormatRfc3339(ToTime(r->first)) + " " + FormatRfc3339(ToTime(r->second));
}

TEST(OperatorTest, JsonNamesAndApplicability) {
  // Operator names are matched by case: "eq" is known, but "EQ" reads as kNone without an error.
  // The condition is then dropped when a filter is built.
  EXPECT_EQ(json("EQ").get<Operator>(), Operator::kNone);
  EXPECT_EQ(json("notcontains").get<Operator>(), Operator::kNotContains);
  EXPECT_EQ(json(Operator::kIsNull), json("isnull"));
  EXPECT_FALSE(WorkWithDimension(Operator::kBetween));
  EXPECT_TRUE(WorkWithDimension(Operator::kNone));
  EXPECT_TRUE(WorkWithDimension(Operator::kContains));
  EXPECT_TRUE(WorkWithMeasure(Operator::kIsNull));
  EXPECT_FALSE(WorkWithMeasure(Operator::kNotNull));
  EXPECT_FALSE(WorkWithMeasure(Operator::kIsIn));
  EXPECT_FALSE(WorkWithMeasure(Operator::kNone));
}

struct FilterCase {
  const char* dialect;
  Operator op;
  json value;
  std::string want;  // condition, or "error: " + text
};

TEST(FilterExpressionTest, OperatorsPerDialect) {
  // A null or boolean value changes the operator, since "= NULL" is never true in SQL: eq becomes
  // IS, and an array turns it into IN. The isnull operator is wider than eq with null, as it also
  // matches the empty string. Operators that have a name but no rendering, such as is and notin,
  // give an error.
  const FilterCase cases[] = {
      {"postgres", Operator::kEq, nullptr, R"(("c" IS NULL))"},
      {"postgres", Operator::kNe, nullptr, R"(("c" IS NOT NULL))"},
      {"postgres", Operator::kEq, json::array({1, 2}), R"(("c" IN (1, 2)))"},
      {"postgres", Operator::kNe, json::array({1, "x'"}), R"(("c" NOT IN (1, 'x''')))"},
      {"postgres", Operator::kEq, true, R"(("c" IS TRUE))"},
      {"postgres", Operator::kNe, false, R"(("c" IS NOT FALSE))"},
      {"sqlite3", Operator::kEq, true, "(`c` IS 1)"},
      {"mysql", Operator::kEq, true, "(`c` IS TRUE)"},
      {"mssql", Operator::kEq, true, R"(("c" = 1))"},
      {"mysql", Operator::kEq, "O'Neil", "(`c` = 'O''Neil')"},
      {"mariadb", Operator::kEq, "O'Neil", "(`c` = 'O''Neil')"},
      {"postgres", Operator::kNe, 2.5, R"(("c" != 2.5))"},
      {"postgres", Operator::kGt, 10, R"(("c" > 10))"},
      {"postgres", Operator::kLte, "x", R"(("c" <= 'x'))"},
      {"postgres", Operator::kIsNull, nullptr, R"((("c" IS NULL) OR ("c" = '')))"},
      {"postgres", Operator::kNotNull, nullptr, R"((("c" IS NOT NULL) AND ("c" != '')))"},
      {"postgres", Operator::kBetween, json::array({1, 5}), R"(("c" BETWEEN 1 AND 5))"},
      {"postgres", Operator::kNotBetween, json::array({1, 5}), R"(("c" NOT BETWEEN 1 AND 5))"},
      {"postgres", Operator::kBetween, json::array({1}), "error: 值必须是长度为2的数组"},
      {"postgres", Operator::kBetween, 3, "error: 值必须是数组形式"},
      {"postgres", Operator::kBetween, "later", "error: 处理时间段表达式出错: 时间段样式错误: later"},
      {"postgres", Operator::kContains, "50%", R"(("c" LIKE '%50%%'))"},
      {"mysql", Operator::kContains, "a", "(`c` LIKE BINARY '%a%')"},
      {"mysql", Operator::kNotContains, 5, "(`c` NOT LIKE BINARY '%5%')"},
      {"postgres", Operator::kStartsWith, true, R"(("c" LIKE 'true%'))"},
      {"postgres", Operator::kEndsWith, "x' --", R"(("c" LIKE '%x'' --'))"},
      {"postgres", Operator::kIs, 1, "error: 不能处理的符号: is"},
      {"postgres", Operator::kNotIn, 1, "error: 不能处理的符号: notin"},
      {"postgres", Operator::kNone, 1, "error: 表达式符号有误"},
      {"postgres", Operator::kEq, json::object(), "error: unsupported literal: {}"},
  };
  FixedClock clock(At("2024-03-10T05:00:00+08:00"));
  for (const auto& c : cases) {
    const ExprEnv env{*FindDialect(c.dialect), clock};
    // The caller quotes the column; FilterExpression puts the text in as it is given, which is why
    // later tests can pass a bare c.
    const std::string col = env.dialect.Quote("c");
    auto r = FilterExpression(env, col, ConditionField{"c", c.value, c.op, ""});
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Text(), c.want) << c.dialect << " " << OperatorName(c.op);
  }
  const ExprEnv env{*FindDialect("postgres"), clock};
  EXPECT_EQ(ToExpression(env, nullptr, ConditionField{}).error().Text(), "nil field identifier");
  // The last member holds the operator's original text. When it is set, the error for kNone can
  // name it; with an empty text the message stays general, as in the table above.
  EXPECT_EQ(FilterExpression(env, "c", ConditionField{"c", 1, Operator::kNone, "in"}).error().Text(),
            "不能处理的符号: in");
}

TEST(FilterExpressionTest, RelativeDates) {
  FixedClock clock(At("2024-03-10T05:00:00+08:00"));
  const ExprEnv env{*FindDialect("postgres"), clock};
  auto cond = [&](Operator op, json v) {
    return *FilterExpression(env, "c", ConditionField{"c", v, op, ""});
  };
  // The clock stands at 05:00 on 10 March local time, which is 21:00 on 9 March in UTC. nowinstant
  // counts from the local date, so one day back is 9 March.
  EXPECT_EQ(cond(Operator::kGt, "nowinstant - 1d"), "(c > '2024-03-09')");
  EXPECT_EQ(cond(Operator::kLt, "nowinstant + 1d"), "(c < '2024-03-11')");
  EXPECT_EQ(cond(Operator::kGte, "nowinstant d"), "(c >= '2024-03-10')");
  // A form that is not recognised is compared as ordinary text and is not an error.
  EXPECT_EQ(cond(Operator::kGt, "nowinstant - 2d"), "(c > 'nowinstant - 2d')");
  // Unlike nowinstant, nowzero cuts days at midnight UTC, so the current day runs from 08:00 on 9
  // March to 08:00 on 10 March local time.
  EXPECT_EQ(cond(Operator::kBetween, "nowzero d"),
            "(c BETWEEN '2024-03-09T08:00:00+08:00' AND '2024-03-10T08:00:00+08:00')");
}

// "now" counts from the instant itself and "nowzero" from the start of the unit. Hours, days and
// weeks are cut in UTC, months, quarters and years in local time. On 31 March "nowzero - 1M" first
// goes to 1 March and then back to 1 February, so the missing 31 February never matters. A number
// without a sign is ignored: "now 5d" covers one day.
TEST(ParseTimeDurationTest, Grammar) {
  struct Case {
    // 21:00 UTC is already the next day in the local zone, so a mix-up of the two calendars would
    // show in the wanted dates.
    const char* now;
    const char* text;
    // Both ends separated by a blank, as Range prints them, or the error.
    std::string want;
  } cases[] = {
      {"2024-03-09T21:00:00Z", "nowzero d", "2024-03-09T08:00:00+08:00 2024-03-10T08:00:00+08:00"},
      {"2024-03-31T12:00:00+08:00", "nowzero - 1M", "2024-02-01T00:00:00+08:00 2024-03-01T00:00:00+08:00"},
      {"2024-03-31T12:00:00+08:00", "nowzero - 3M", "2023-12-01T00:00:00+08:00 2024-03-01T00:00:00+08:00"},
      {"2024-05-15T12:00:00+08:00", "nowzero Q", "2024-04-01T00:00:00+08:00 2024-07-01T00:00:00+08:00"},
      {"2024-05-15T12:00:00+08:00", "nowzero + 1Y", "2025-01-01T00:00:00+08:00 2026-01-01T00:00:00+08:00"},
      // Weeks start on Monday 00:00 UTC.
      {"2024-03-09T21:00:00Z", "nowzero + 1w", "2024-03-11T08:00:00+08:00 2024-03-18T08:00:00+08:00"},
      {"2024-03-09T21:00:00Z", "nowzero - 1d", "2024-03-08T08:00:00+08:00 2024-03-09T08:00:00+08:00"},
      {"2024-03-09T21:10:30Z", "nowzero h", "2024-03-10T05:00:00+08:00 2024-03-10T06:00:00+08:00"},
      {"2024-03-09T21:10:30Z", "now - 7d", "2024-03-03T05:10:30+08:00 2024-03-10T05:10:30+08:00"},
      {"2024-03-09T21:10:30Z", "now + 2h", "2024-03-10T05:10:30+08:00 2024-03-10T07:10:30+08:00"},
      {"2024-03-09T21:10:30Z", "now 5d", "2024-03-10T05:10:30+08:00 2024-03-11T05:10:30+08:00"},
      {"2024-03-09T21:10:30Z", "now -30m trailing", "2024-03-10T04:40:30+08:00 2024-03-10T05:10:30+08:00"},
      {"2024-03-09T21:10:30Z", "now", "error: 时间段样式错误: now"},
      {"2024-03-09T21:10:30Z", "now-1d", "error: 时间段样式错误: now-1d"},
      {"2024-03-09T21:10:30Z", "nowzero x", "error: invalid input format: nowzero x"},
      {"2024-03-09T21:10:30Z", "now - 99999999999999999999d",
       "error: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(Range(ParseTimeDuration(At(c.now), c.text)), c.want) << c.text;
}

// The "between" texts come from requests: blanks anywhere the grammar allows them, and a text far
// longer than any form is refused without being read (it used to overflow the stack of a regex).
TEST(FilterExpressionTest, RelativeBetweenTextsAreBoundedAndReadInOnePass) {
  FixedClock clock(At("2024-03-10T05:00:00+08:00"));
  const ExprEnv env{*FindDialect("postgres"), clock};
  auto cond = [&](Operator op, const std::string& v) {
    auto r = FilterExpression(env, "c", ConditionField{"c", v, op, ""});
    return r.ok() ? *r : "error: " + r.error().Text();
  };
  // Seven days back from the clock. Each text below that can be read as "now - 7d" must give this
  // same range.
  const std::string week = "(c BETWEEN '2024-03-03T05:00:00+08:00' AND '2024-03-10T05:00:00+08:00')";
  // The third text has 3 + 240 + 1 + 9 + 2 = 255 bytes and still fits the limit of 256. The one
  // ending in x has 245, so it is read and refused for its unit, not its length.
  // 9223372036854775807 is the largest signed 64-bit number; counted in days it no longer fits a
  // duration and is refused, not wrapped.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"now - 7d", week},
      {"now \t-\n 7 \r d", week},
      {"now" + std::string(240, ' ') + "-" + std::string(9, '\t') + "7d", week},
      {"now x now - 7d", week},
      {"now" + std::string(120, ' ') + "-" + std::string(120, ' ') + "x",
       "error: 处理时间段表达式出错: invalid input format: now" + std::string(120, ' ') + "-" +
           std::string(120, ' ') + "x"},
      {"now" + std::string(100000, ' ') + "-1d",
       "error: 处理时间段表达式出错: 时间段样式错误: 100006字节超过256字节"},
      {"nowzero " + std::string(100000, '-'),
       "error: 处理时间段表达式出错: 时间段样式错误: 100008字节超过256字节"},
      {std::string(100000, 'n'), "error: 处理时间段表达式出错: 时间段样式错误: 100000字节超过256字节"},
      {"now - 9223372036854775807d",
       "error: 处理时间段表达式出错: parsing \"9223372036854775807\": value out of range"},
  };
  // Only the first 40 bytes go into a failure message, as some texts are 100000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(cond(Operator::kBetween, c.text), c.want) << c.text.substr(0, 40);
  EXPECT_EQ(cond(Operator::kNotBetween, "now" + std::string(100000, ' ') + "-1d"),
            "error: 处理时间段表达式出错: 时间段样式错误: 100006字节超过256字节");
  // As any condition that cannot be rendered, it is dropped from the view filter; the others stay.
  auto fields = testdata::Sales().Fields;
  const WhereFilter where = {
      {ConditionField{"status", "now" + std::string(100000, ' ') + "-1d", Operator::kBetween, ""},
       ConditionField{"amount", 1, Operator::kGt, ""}}};
  EXPECT_EQ(*WhereExpWF(env, fields, where), R"(("amount" > 1))");
}

TEST(WhereTest, GroupsConditionsAndDroppedConditions) {
  FixedClock clock(At("2024-03-10T05:00:00+08:00"));
  const ExprEnv env{*FindDialect("postgres"), clock};
  auto fields = testdata::Sales().Fields;
  // The outer list is joined with OR and each inner list with AND. "EQ" is not a known operator,
  // so the second group loses its only condition and vanishes. In the third, between has one value
  // where two are needed, so just the comparison with 'd' is left.
  auto w = json::parse(R"([[{"name":"region","op":"eq","value":"n"},{"name":"amount","op":"gt","value":1}],
                            [{"name":"status","op":"EQ","value":"x"}],
                            [{"name":"status","op":"between","value":[1]}, {"name":"status","op":"ne","value":"d"}]])")
               .get<WhereFilter>();
  EXPECT_EQ(*WhereExpWF(env, fields, w), R"(((("region" = 'n') AND ("amount" > 1)) OR ("status" != 'd')))");
  // When no condition is left the result is an empty text, not an error.
  EXPECT_EQ(*WhereExpWF(env, fields, {{ConditionField{"status", "x", Operator::kNone, ""}}}), "");
  // An unknown field is treated differently from a condition that cannot be rendered: it fails the
  // whole filter.
  EXPECT_EQ(WhereExpWF(env, fields, {{ConditionField{"zz", "x", Operator::kEq, ""}}}).error().Text(),
            "field not matched: [zz]");

  // An object in place of the list of lists reads as an empty filter, while a plain string is
  // refused.
  EXPECT_TRUE(
      WhereFilterFromJson(json::parse(R"({"conditions":[{"name":"a","op":"eq","value":1}],"or":true})"))
          ->empty());
  EXPECT_FALSE(WhereFilterFromJson(json("x")).ok());
  // Stored parameters with a where of that object form must still load, with the filter left
  // empty.
  QueryParam stored =
      *QueryParamFromStored(R"({"where":{"conditions":[{"name":"a"}]},"fields":[{"name":"x"}]})");
  EXPECT_TRUE(stored.Where.empty());
  EXPECT_EQ(*WhereExp(env, fields, stored), std::vector<std::string>{});
}

TEST(WhereTest, ConditionTrees) {
  FixedClock clock(At("2024-03-10T05:00:00+08:00"));
  const ExprEnv env{*FindDialect("mysql"), clock};
  auto fields = testdata::Sales().Fields;
  ConditionList inner;
  // Joins the entries of this list with OR; the root list keeps the default, which is AND.
  inner.orType = true;
  inner.Add(ConditionField{"region", "a", Operator::kEq, ""});
  inner.Add(ConditionField{"region", "b", Operator::kEq, ""});
  ConditionList root;
  root.Add(ConditionField{"amount", 5, Operator::kGt, ""});
  root.Add(inner);
  root.Add(ConditionField{"amount", 5, Operator::kIs, ""});  // dropped
  EXPECT_EQ(*WhereExpCL(env, fields, root), "((`amount` > 5) AND ((`region` = 'a') OR (`region` = 'b')))");

  ConditionList single;
  single.Add(ConditionField{testdata::kSaleDouble, 5, Operator::kLt, ""});
  QueryParam p;
  // When both FilterList and Where are set, FilterList alone is used, so the condition on region
  // must not appear in the result.
  p.FilterList = single;
  p.Where = {{ConditionField{"region", "ignored", Operator::kEq, ""}}};
  auto fs = fields;
  // Has to run before WhereExp: it fills in the expression of the calculated field, so the
  // condition compares `amount` * 2 with 5. It works on a copy, which leaves the fields unchanged
  // for the checks that follow.
  GQB::ForDialect("mysql", {})->UpdateFieldLiteral(fs);
  EXPECT_EQ(*WhereExp(env, fs, p), std::vector<std::string>{"(`amount` * 2 < 5)"});

  ConditionList bad;
  bad.Add(inner);
  bad.Add(ConditionField{"nope", 1, Operator::kEq, ""});
  // The first entry is valid, yet one unknown field makes the whole tree fail.
  EXPECT_EQ(WhereExpCL(env, fields, bad).error().Text(), "field not matched: [nope]");
  EXPECT_EQ(*WhereExpCL(env, fields, ConditionList{}), "");
}

TEST(AggregationTest, FunctionsAndErrors) {
  const Dialect& d = *FindDialect("postgres");
  auto field = [](std::string name, std::optional<SelectFieldOption> opt) {
    return SelectField{std::move(name), "", std::move(opt)};
  };
  // The first argument is the function name, which is matched without regard to case in the table
  // below.
  auto opt = [](std::string agg, bool distinct = false) {
    return SelectFieldOption{std::move(agg), nullptr, distinct, std::nullopt};
  };
  // The column expression is passed apart from the field. It may be empty for COUNT(*), where
  // distinct has no effect either; for sum an empty one is an error.
  struct Case {
    SelectField f;
    std::string col, want;
  } cases[] = {
      {field("x", opt("avg")), "c", "AVG(c)"},
      {field("x", opt("Sum")), "c", "SUM(c)"},
      {field("x", opt("MAX")), "c", "MAX(c)"},
      {field("x", opt("min")), "c", "MIN(c)"},
      {field("x", opt("last")), "c", "LAST(c)"},
      {field("x", opt("FIRST")), "c", "FIRST(c)"},
      {field("*", opt("count", true)), "", "COUNT(*)"},
      {field("x", opt("count", true)), "c", "COUNT(DISTINCT(c))"},
      {field("x", opt("COUNT")), "c", "COUNT(c)"},
      {field("x", opt("median")), "c", "error: 无法处理的聚合函数: median"},
      {field("x", opt("sum")), "", "error: 未设置聚合字段表达式"},
      {field("x", std::nullopt), "c", "error: 无聚合配置"},
  };
  for (const auto& c : cases) {
    auto r = AggregationExp(d, c.col, c.f);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Text(), c.want);
  }
  SelectField star{"*", "", opt("count")};
  EXPECT_TRUE(star.IsCountStar());
  // Without an alias of its own, a count over * is called "count" and ignores the name passed in.
  // Other fields take that name, and a set alias wins over both.
  EXPECT_EQ(star.AliasName("pref"), "count");
  star.Alias = "n";
  EXPECT_EQ(star.AliasName("pref"), "n");
  EXPECT_EQ(field("x", opt("sum")).AliasName("pref"), "pref");
}

TEST(QueryParamTest, JsonKeepsDrillAndOmitsEmpty) {
  const char* text =
      R"({"fields":[{"name":"a","option":{"aggregator":"sum","filter":{"name":"","value":1,"op":"gt"}}}],"group":["g"],"limit":5,"echartType":"bar","noGroupBy":false,"drill":["d1","d2"]})";
  auto p = QueryParamFromStored(text);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Drill, (std::vector<std::string>{"d1", "d2"}));
  // Compares parsed JSON, so the order of members does not matter, while a lost or added one does.
  EXPECT_EQ(json::parse(QueryParamToStored(*p)), json::parse(text));
  QueryParam empty;
  // These two members are written even when they hold their defaults; the others are left out when
  // empty.
  EXPECT_EQ(QueryParamToStored(empty), R"({"echartType":"","noGroupBy":false})");
  EXPECT_TRUE(empty.IsEmpty());
}

// Paging counts are whole numbers of at least 0: a negative one would wrap to 2^64 rows and a
// fraction would be cut to something the caller did not ask for.
TEST(QueryParamPagingTest, CountsAreWholeAndNotNegative) {
  struct Case {
    const char* text;
    bool ok;
    // A limit of 0 means that the value is not compared, as for null and for the refused texts.
    // 10.0 is accepted because it is whole; 1e30 is whole too, but larger than a 64-bit count can
    // hold.
    uint64_t limit;
  } cases[] = {
      {R"({"limit":10,"offset":0})", true, 10},
      {R"({"limit":10.0})", true, 10},
      {R"({"limit":null})", true, 0},
      {R"({"limit":-1})", false, 0},
      {R"({"offset":-5})", false, 0},
      {R"({"limit":2.5})", false, 0},
      {R"({"limit":"10"})", false, 0},
      {R"({"limit":1e30})", false, 0},
  };
  for (const auto& c : cases) {
    auto p = QueryParamFromStored(c.text);
    EXPECT_EQ(p.ok(), c.ok) << c.text;
    if (p.ok() && c.limit) EXPECT_EQ(p->Limit.value_or(0), c.limit) << c.text;
  }
}

}  // namespace
}  // namespace ds::sql
