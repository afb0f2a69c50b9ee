// Table-query options into view parameters: the filter operators with negation and every flaw, the
// grouping rules, order, paging and projection.
#include "sql/table_query.h"

#include <gtest/gtest.h>

#include "common/time_text.h"

namespace ds::sql {
namespace {

using nlohmann::json;

// A fixed "now" (2024-03-10 12:00:00 UTC) so relative dates are known.
const Time kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1710072000));

// The tree as compact text: AND(name op value, OR(...)); an operator outside the enumeration shows
// its raw name.
std::string Text(const ConditionList& l) {
  // The word comes from the list's own flag before its elements are read, so an empty list still
  // prints as AND() or OR(). That is how a dropped condition shows in the expected texts.
  std::string out = l.orType ? "OR(" : "AND(";
  for (size_t i = 0; i < l.Elements.size(); ++i) {
    if (i) out += ", ";
    const auto& e = l.Elements[i];
    // An element holds either a condition or a nested list. Without Cond the front of List is
    // read, so such an element must hold a list.
    if (e.Cond) {
      const std::string op =
          e.Cond->Op == Operator::kNone ? e.Cond->RawOp : std::string(OperatorName(e.Cond->Op));
      out += e.Cond->Name + " " + op + " " + e.Cond->Value.dump();
    } else {
      out += Text(e.List.front());
    }
  }
  return out + ")";
}

// One row of the conversion table. The tree and the flaw are checked separately because a flaw
// does not discard what was converted: {"$and": [{"a": 1}, 7]} is flawed and still keeps a eq 1.
struct FilterCase {
  const char* filter;
  const char* want;
  bool flawed;
};

TEST(TableQueryTest, FilterConversion) {
  // The outer AND is the filter object. A direct value sits in it, so {"id": 1.5} gives AND(id eq
  // 1.5), while an operator object adds a list of its own, so {"id": {"$in": [1, 2]}} gives
  // AND(AND(id in [1,2])). Negating a lower and an upper bound gives one notbetween instead of two
  // conditions; a pair such as $gt with $ne has no such form and is flawed.
  const FilterCase cases[] = {
      {R"({"name": {"$regex": "^abc"}})", R"(AND(AND(name startswith "abc")))", false},
      {R"({"name": {"$regex": "^^abc"}})", R"(AND(AND(name startswith "abc")))", false},
      {R"({"name": {"$regex": "abc$$"}})", R"(AND(AND(name endswith "abc")))", false},
      {R"({"name": {"$regex": "a^b"}})", R"(AND(AND(name contains "a^b")))", false},
      {R"({"name": {"$regex": null}})", R"(AND(AND(name isnull null)))", false},
      {R"({"name": {"$eq": null}})", R"(AND(AND()))", true},
      {R"({"age": {"$not": {"$gte": 18}}})", R"(AND(AND(age lt 18)))", false},
      {R"({"age": {"$not": {"$gt": 1, "$lt": 9}}})", R"(AND(AND(age notbetween [1,9])))", false},
      {R"({"age": {"$not": {"$gte": 1, "$lte": 9}}})", R"(AND(AND(age notbetween [1,9])))", false},
      {R"({"age": {"$not": {"$gt": 1, "$ne": 9}}})", R"(AND(AND()))", true},
      {R"({"age": {"$not": 5}})", R"(AND(AND()))", true},
      {R"({"name": {"$not": {"$regex": "^a"}}})", R"(AND(AND()))", true},
      {R"({"name": {"$not": {"$regex": "a"}}})", R"(AND(AND(name notcontains "a")))", false},
      {R"({"name": {"$not": {"$regex": null}}})", R"(AND(AND(name notnull null)))", false},
      {R"({"t": {"$not": "now - 1d"}})", R"(AND(AND()))", true},
      {R"({"id": {"$in": [1, 2]}})", R"(AND(AND(id in [1,2])))", false},
      {R"({"id": {"$nin": [1, 2]}})", R"(AND(AND(id notin [1,2])))", false},
      {R"({"id": {"$not": {"$nin": [1]}}})", R"(AND(AND(id isin [1])))", false},
      {R"({"id": {"$not": {"$in": [1]}}})", R"(AND(AND()))", true},
      {R"({"id": [1, 2]})", R"(AND(id eq [1,2]))", false},
      {R"({"id": 1.5})", R"(AND(id eq 1.5))", false},
      {R"({"ok": true})", R"(AND(ok eq true))", false},
      {R"({"createTime": "nowzero - 1d"})", R"(AND(createTime between "nowzero - 1d"))", false},
      {R"({"createTime": "now M"})", R"(AND(createTime between "now M"))", false},
      {R"({"createTime": "nowadays"})", R"(AND(createTime eq "nowadays"))", false},
      {R"({"d": {"$gte": "nowinstant - 1d"}})", R"(AND(AND(d gte "2024-03-09")))", false},
      {R"({"d": {"$eq": "nowinstant d"}})", R"(AND(AND(d eq "2024-03-10")))", false},
      {R"({"d": {"$eq": "nowinstant + 2d"}})", R"(AND(AND()))", true},
      {R"({"d": {"$exists": true}})", R"(AND(AND()))", true},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", R"(AND(OR(AND(a eq 1), AND(b eq 2))))", false},
      {R"({"$and": [{"a": 1}, 7]})", R"(AND(AND(AND(a eq 1))))", true},
      {R"({"$or": {"a": 1}})", R"(AND())", true},
      {R"({"a": {"$gt": 1, "$lt": 5}})", R"(AND(AND(a gt 1, a lt 5)))", false},
      // A negation reaches the whole subtree: lists swap their kind, direct values become "ne".
      {R"({"$not": {"$or": [{"a": 1}, {"b": {"$gt": 2}}]}})", R"(AND(AND(OR(a ne 1), OR(OR(b lte 2)))))",
       false},
      {R"({"$not": {"a": {"$gte": 1}}})", R"(AND(OR(a lt 1)))", false},
      {R"({"$not": {"a": [1, 2]}})", R"(AND(a ne [1,2]))", false},
      {R"({"$not": {"t": "now - 1d"}})", R"(AND(t notbetween "now - 1d"))", false},
      {R"({"a": {"$not": {"$not": {"$gt": 1}}}})", R"(AND(AND(a gt 1)))", false},
      {R"({"a": {"$not": {"$not": {"$gt": 1, "$lt": 9}}}})", R"(AND(AND(a between [1,9])))", false},
  };
  for (const auto& c : cases) {
    // The caller passes the time, which keeps the expected dates fixed: "nowinstant - 1d" becomes
    // 2024-03-09. Direct values such as "nowzero - 1d" stay as text under between and are resolved
    // later, when the expression is written.
    auto out = QueryOption2ConditionList(json::parse(c.filter), kNow);
    EXPECT_EQ(Text(out.list), c.want) << c.filter;
    EXPECT_EQ(out.flawed, c.flawed) << c.filter;
  }
}

// The conditions as the filter expressions write them: unsupported operators are dropped, a direct
// array is IN, the relative range is the previous UTC day.
TEST(TableQueryTest, ConditionsAsSql) {
  // The test makes no registration call of its own, so postgres has to be available without one.
  const Dialect* d = FindDialect("postgres");
  ASSERT_NE(d, nullptr);
  // The condition tree still carries "nowzero - 1d" as text, so the day it means is settled while
  // the expression is written, from the clock in the environment. Pinned to kNow, the range runs
  // from 2024-03-09 to 2024-03-10.
  struct FixedClock : Clock {
    std::chrono::system_clock::time_point Now() const override { return kNow; }
  } clock;
  const ExprEnv env{*d, clock};
  // Puts the name between double quotes without doubling any inside it, which is enough for the
  // plain column names used below.
  Cond2Col col = [](const ConditionField& c) -> Result<std::string> { return "\"" + c.Name + "\""; };
  // Runs conversion and rendering in one go. An error is returned as text, so a failing case shows
  // its reason in the comparison instead of reading a missing value.
  auto sql = [&](const char* filter) {
    auto out = QueryOption2ConditionList(json::parse(filter), kNow);
    auto text = ToExpression(env, out.list, col);
    return text.ok() ? *text : "error: " + text.error().Text();
  };
  EXPECT_EQ(sql(R"({"id": {"$in": [1, 2]}})"), "");
  EXPECT_EQ(sql(R"({"id": [1, 2]})"), R"(("id" IN (1, 2)))");
  EXPECT_EQ(sql(R"({"$or": [{"a": 1}, {"b": 2}]})"), R"((("a" = 1) OR ("b" = 2)))");
  EXPECT_EQ(sql(R"({"age": {"$not": {"$gt": 1, "$lt": 9}}})"), R"(("age" NOT BETWEEN 1 AND 9))");
  // A pattern without an anchor means contains, hence the % on both sides, and the quote in o'b is
  // doubled so that it does not end the literal.
  EXPECT_EQ(sql(R"({"name": {"$regex": "o'b"}})"), R"(("name" LIKE '%o''b%'))");
  EXPECT_EQ(sql(R"({"t": "nowzero - 1d"})"),
            R"(("t" BETWEEN '2024-03-09T00:00:00Z' AND '2024-03-10T00:00:00Z'))");
}

TEST(TableQueryTest, OrderPagingAndProjection) {
  // ASSERT needs a function returning void and this lambda returns a value, so a parse failure is
  // recorded with EXPECT. The texts given to it must parse.
  auto param = [](const char* text) {
    auto o = AugmentQueryOption::Parse(text);
    EXPECT_TRUE(o.ok()) << text;
    return QueryOption2QParam(*o, kNow);
  };
  // The single sort comes first and the sorts entries follow in array order. Both -1 and 0 mean
  // descending, so name and age are descending and id is ascending.
  auto p = param(R"({"sort": {"name": -1}, "sorts": [{"id": 1}, {"age": 0}], "limit": 10, "skip": 20})");
  EXPECT_FALSE(p.flawed);
  ASSERT_EQ(p.param.Order.size(), 3u);
  EXPECT_EQ(p.param.Order[0].Name, "name");
  EXPECT_TRUE(p.param.Order[0].Desc);
  EXPECT_FALSE(p.param.Order[1].Desc);
  EXPECT_TRUE(p.param.Order[2].Desc);
  EXPECT_EQ(p.param.Limit, 10u);
  EXPECT_EQ(p.param.Offset, 20u);
  EXPECT_TRUE(p.param.NoGroupBy);
  // Without a filter the list is unset, not present and empty; callers have to test for it before
  // reading.
  EXPECT_FALSE(p.param.FilterList.has_value());

  p = param(R"({"skip": 20, "limit": -1})");
  // A limit of -1 means no limit, and skip still sets the offset, so an offset can occur without a
  // limit.
  EXPECT_FALSE(p.param.Limit.has_value());
  EXPECT_EQ(p.param.Offset, 20u);

  // The values of project are not looked at.
  p = param(R"({"project": {"b": 1, "a": 0}, "filter": {"a": 1}})");
  ASSERT_EQ(p.param.Fields.size(), 2u);
  for (const auto& f : p.param.Fields) {
    EXPECT_TRUE(f.Alias.empty());
    EXPECT_FALSE(f.Option.has_value());
  }
  ASSERT_TRUE(p.param.FilterList.has_value());

  // Values of the wrong type, here text for limit and a number for useAugment, fail in Parse
  // itself and never reach the flawed flag of the conversion.
  EXPECT_FALSE(AugmentQueryOption::Parse(R"({"limit": "ten"})").ok());
  EXPECT_FALSE(AugmentQueryOption::Parse(R"({"useAugment": 1})").ok());
  auto o = AugmentQueryOption::Parse(R"({"withCount": true, "distinct": {"a": 1}, "useAugment": true,
                                         "where": [[{"name": "a", "op": "eq", "value": 1}]]})");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  // IsEmpty does not count withCount, distinct, useAugment or where, so this option is empty
  // although where was parsed and holds one entry.
  EXPECT_TRUE(o->IsEmpty());
  EXPECT_EQ(o->where.size(), 1u);
}

TEST(TableQueryTest, Grouping) {
  auto param = [](const char* text) { return QueryOption2QParam(*AugmentQueryOption::Parse(text), kNow); };
  auto p = param(R"({"groupBy": {"区域": "$region"},
                     "groupFields": {"合计": {"$sum": "$amount"}, "数量": {"$sum": 1}}})");
  EXPECT_FALSE(p.flawed);
  EXPECT_FALSE(p.param.NoGroupBy);
  // The $ is stripped from the column reference, and the key of the groupBy entry becomes the
  // alias at the same index of GroupAlias.
  EXPECT_EQ(p.param.Group, (std::vector<std::string>{"region"}));
  EXPECT_EQ(p.param.GroupAlias, (std::vector<std::string>{"区域"}));
  ASSERT_EQ(p.param.Fields.size(), 2u);
  // Fields are told apart by alias, so no order between them is required. Summing a column keeps
  // SUM with its name, while {"$sum": 1} counts rows and becomes COUNT on *.
  for (const auto& f : p.param.Fields) {
    ASSERT_TRUE(f.Option.has_value());
    if (f.Alias == "合计") {
      EXPECT_EQ(f.Name, "amount");
      EXPECT_EQ(f.Option->Aggregator, "SUM");
    } else {
      EXPECT_EQ(f.Alias, "数量");
      EXPECT_EQ(f.Name, "*");
      EXPECT_EQ(f.Option->Aggregator, "COUNT");
    }
  }

  // Without groupFields nothing is grouped and nothing selected.
  p = param(R"({"groupBy": {"区域": "$region"}})");
  EXPECT_TRUE(p.param.NoGroupBy);
  EXPECT_TRUE(p.param.Group.empty());
  EXPECT_TRUE(p.param.Fields.empty());

  // Expected number of selected columns and the flaw are separate, since a field can be left out
  // without being reported: {"$first": true} gives 0 columns and no flaw.
  struct Case {
    const char* group_fields;
    size_t columns;
    bool flawed;
  };
  const Case cases[] = {
      {R"({"x": {"$avg": "$a"}})", 1, false},
      {R"({"x": {"$max": 1}})", 0, true},        // a number only counts with $sum
      {R"({"x": {"$min": ""}})", 0, true},       // empty text
      {R"({"x": {"$median": "$a"}})", 0, true},  // unknown operator
      {R"({"x": {"$first": true}})", 0, false},  // another type: skipped silently
      {R"({"x": 5})", 0, true},                  // not an object
      {R"({"x": {"$first": null, "$last": "$a"}})", 1, false},
  };
  for (const auto& c : cases) {
    // The built text is a temporary that lives until the end of this statement, so the result of
    // param must not refer back to it.
    auto q =
        param((std::string(R"({"groupBy": {"g": "$g"}, "groupFields": )") + c.group_fields + "}").c_str());
    EXPECT_EQ(q.param.Fields.size(), c.columns) << c.group_fields;
    EXPECT_EQ(q.flawed, c.flawed) << c.group_fields;
  }
  // Neither a number nor empty text names a group column. Group stays empty and the query is
  // flawed, although groupFields on its own is valid.
  p = param(R"({"groupBy": {"g": 1, "h": ""}, "groupFields": {"n": {"$sum": 1}}})");
  EXPECT_TRUE(p.flawed);
  EXPECT_TRUE(p.param.Group.empty());

  // Known names lose the $ and are upper-cased; an unknown one comes back unchanged, with its $.
  EXPECT_EQ(SQLMethodName("$first"), "FIRST");
  EXPECT_EQ(SQLMethodName("$count"), "COUNT");
  EXPECT_EQ(SQLMethodName("$median"), "$median");
}

}  // namespace
}  // namespace ds::sql
