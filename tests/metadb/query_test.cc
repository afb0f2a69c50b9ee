// Query options against the real databases (filters, paging, grouping, dynamic times at a fixed
// clock, hostile inputs) and the pure pieces (option decoding, time expansion).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "dataset/tables.h"
#include "metadb/client.h"
#include "metadb/detail/dynamic_time.h"
#include "metadb/test_db.h"

namespace ds::metadb {
namespace {

using dataset::DatasetFieldTable;

using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds a Time from calendar fields read in the process's own time zone, with the month counted
// from 1. The expected texts below are local times too, so inputs and expectations move together
// when the tests run in another zone.
Time LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024 and 5 are stored as 124 and 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date. The 0 left
  // by the empty initializer would mean "not in effect" and shift summer dates by an hour in zones
  // that have it.
  tm.tm_isdst = -1;
  return Time(std::chrono::seconds(mktime(&tm)));
}

// ---- pure ------------------------------------------------------------------------------------

TEST(QueryOptionTest, DecodesNumbersInMapsAsDoublesAndSortsAsIntegers) {
  auto o = QueryOption::Parse(
      R"({"limit": 5, "skip": 2, "sort": {"name": -1}, "filter": {"n": 3, "m": {"$in": [1]}},
                                  "withCount": true, "project": {"a": 1}, "sorts": [{"b": 1}]})");
  // Fatal on failure, because the lines below reach into the parsed option.
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->limit, 5);
  EXPECT_EQ(o->skip, 2);
  ASSERT_EQ(o->sort.size(), 1u);
  // Sort entries are an ordered list of pairs, since the order of the keys decides precedence, and
  // the direction stays an integer.
  EXPECT_EQ(o->sort[0], (std::pair<std::string, int64_t>("name", -1)));
  // The JSON text holds the integer 3, yet the decoded filter holds a float. The next line checks
  // that the same conversion reaches a number inside a nested operator list.
  EXPECT_TRUE(o->filter["n"].is_number_float());
  EXPECT_TRUE(o->filter["m"]["$in"][0].is_number_float());
  EXPECT_TRUE(o->with_count);
  ASSERT_EQ(o->sorts.size(), 1u);
  // Decoding rejects a sort direction that is not a number, and a filter that is a list instead of
  // an object.
  EXPECT_FALSE(QueryOption::Parse(R"({"sort": {"a": "x"}})").ok());
  EXPECT_FALSE(QueryOption::Parse(R"({"filter": []})").ok());
}

// One input text with its exact expansion. Using json for the result lets ranges and single times
// go through the same comparison.
struct TimeCase {
  const char* text;
  json want;  // {"$gte","$lt"} or a string; null: an error
};

// The clock stands mid-week, mid-day and mid-minute, so rounding to the start of a unit gives a
// different answer from counting from the exact instant. For example "now - 2 d" starts at
// 12:30:45 on the 13th, while "前2天" starts at midnight and ends at today's midnight. Texts with
// "nowinstant" and plain dates give one time instead of a range.
TEST(DynamicTimeTest, ExpandsEveryFormAtAFixedClock) {
  FixedClock clock(LocalTime(2024, 5, 15, 12, 30, 45));  // a Wednesday
  // Ranges include their start and exclude their end, so neighbouring ones such as "昨天" and "今天"
  // meet at midnight without sharing a moment.
  auto range = [](const char* a, const char* b) { return json{{"$gte", a}, {"$lt", b}}; };
  // Weeks start on Monday: Wednesday the 15th falls in the week from the 13th to the 20th. "今年"
  // and "去年" span twelve months from the first day of the clock's month, whereas "nowzero - 1 Y"
  // is cut at 1 January. With "nowzero" the unit is rounded down first: "nowzero - 1 Q" takes the
  // quarter start, 1 April, and goes back to 1 January.
  const TimeCase cases[] = {
      {"今天", range("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"昨天", range("2024-05-14 00:00:00", "2024-05-15 00:00:00")},
      {"明天", range("2024-05-16 00:00:00", "2024-05-17 00:00:00")},
      {"本周", range("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"上周", range("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      {"今年", range("2024-05-01 00:00:00", "2025-05-01 00:00:00")},
      {"去年", range("2023-05-01 00:00:00", "2024-05-01 00:00:00")},
      {"now h", range("2024-05-15 12:00:00", "2024-05-15 13:00:00")},
      {"now s", range("2024-05-15 12:30:45", "2024-05-15 12:30:46")},
      {"now - 2 d", range("2024-05-13 12:30:45", "2024-05-15 12:30:45")},
      {"now + 90 m", range("2024-05-15 12:30:45", "2024-05-15 14:00:45")},
      {"nowzero + 1 M", range("2024-05-01 00:00:00", "2024-06-01 00:00:00")},
      {"nowzero - 1 Q", range("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {"nowzero - 1 Y", range("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      {"nowinstant d", "2024-05-15 00:00:00"},
      {"nowinstant s", "2024-05-15 12:30:45"},
      {"nowinstant - 1 w", "2024-05-06 00:00:00"},
      {"nowinstant + 5 s", "2024-05-15 12:30:50"},
      {"前2天", range("2024-05-13 00:00:00", "2024-05-15 00:00:00")},
      {"前2天当前", range("2024-05-13 12:30:45", "2024-05-15 12:30:45")},
      {"后1月", range("2024-05-01 00:00:00", "2024-06-01 00:00:00")},
      {"后3时当前", range("2024-05-15 12:30:45", "2024-05-15 15:30:45")},
      {"前1季度", range("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {"当前季度", range("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {"当前周", range("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"当前秒", range("2024-05-15 12:30:45", "2024-05-15 12:30:46")},
      {"2024", "2024-01-01 00:00:00"},
      {"2024-03", "2024-03-01 00:00:00"},
      {"2024-03-05T10:11:12", "2024-03-05 10:11:12"},
      {"2024-03-05 10:11:12.5", "2024-03-05 10:11:12"},
      {"garbage", nullptr},
      {"now x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = detail::ExpandTimeText(c.text, clock);
    if (c.want.is_null()) {
      // Only the failure matters for these texts; exact error messages are checked after the loop.
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r.value(), c.want) << c.text;
  }
  // The message quotes just the part that should have been the count, here "x". A fractional count
  // such as 1.5 is refused in the same way, not rounded.
  auto bad = detail::ExpandTimeText("前x天", clock);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "时间周期转数字失败:x");
  auto bad2 = detail::ExpandTimeText("now - 1.5 d", clock);
  ASSERT_FALSE(bad2.ok());
  EXPECT_EQ(bad2.error().Text(), "时间周期转数字失败:1.5");
}

// Expansion depends on the key, not on the text: "今天" under "createTime" becomes a range, while
// the same word under "name" stays a plain string to match. The walk also goes down through "$or"
// and a nested "$and".
TEST(DynamicTimeTest, ExpandsTimeKeysAlsoInsideOrLists) {
  FixedClock clock(LocalTime(2024, 5, 15, 12, 0, 0));
  // json::array forces a list, so a one-element list does not depend on how nested braces would be
  // read by the json initializer.
  json f = {{"createTime", "今天"},
            {"name", "今天"},
            {"$or", json::array({{{"updateTime", {{"$gte", "nowinstant d"}}}},
                                 {{"$and", json::array({{{"time", "2024-01"}}})}}})}};
  json e = detail::ExpandDynamicTimes(f, clock);
  EXPECT_EQ(e["createTime"]["$gte"], "2024-05-15 00:00:00");
  EXPECT_EQ(e["name"], "今天");
  EXPECT_EQ(e["$or"][0]["updateTime"]["$gte"], "2024-05-15 00:00:00");
  EXPECT_EQ(e["$or"][1]["$and"][0]["time"], "2024-01-01 00:00:00");
}

// Values of time columns come from requests: blanks the grammar allows are read at any length up to
// the bound, a longer text is not read at all and stays the literal it was, and a count that moves the
// time out of range is no time.
TEST(DynamicTimeTest, LongAndOutOfRangeTextsStayLiterals) {
  FixedClock clock(LocalTime(2024, 5, 15, 12, 30, 45));
  // Two runs of 120 blanks make a text of 3 + 120 + 1 + 120 + 3 = 247 bytes, just under the bound
  // of 256. The result must equal that of "now - 2 d".
  const std::string blanks(120, ' ');
  auto r = detail::ExpandTimeText("now" + blanks + "-" + blanks + "2 d", clock);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, (json{{"$gte", "2024-05-13 12:30:45"}, {"$lt", "2024-05-15 12:30:45"}}));
  // 3 + 100000 + 3 bytes, the 100006 named in the expected message.
  const std::string huge = "now" + std::string(100000, ' ') + "-1d";
  auto bad = detail::ExpandTimeText(huge, clock);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "无法解析的时间:100006字节超过256字节");
  // The digits parse as a number, but the count amounts to about 1,140 years. It ends in the same
  // error as a count that is not a number.
  auto far = detail::ExpandTimeText("now + 9999999 h", clock);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().Text(), "时间周期转数字失败:9999999");
  // ExpandDynamicTimes hands back a filter and no error, so a text that cannot be expanded is left
  // as it was, both as a direct value and under an operator.
  json e = detail::ExpandDynamicTimes({{"createTime", huge}, {"updateTime", {{"$gt", huge}}}}, clock);
  EXPECT_EQ(e["createTime"], huge);
  EXPECT_EQ(e["updateTime"]["$gt"], huge);
}

// A range has two ends, so each operator has to pick what it means. Equality takes the whole range
// and its negations wrap it in "$not". "$gt" must lie past the range, so it becomes "$gte" of the
// end; "$lte" may lie anywhere within it, so it becomes "$lt" of the end. "$gte" and "$lt" use the
// start.
TEST(DynamicTimeTest, ReadsARangeInsideAnOperatorMapByItsOperator) {
  FixedClock clock(LocalTime(2024, 5, 15, 12, 0, 0));
  const std::string today = "2024-05-15 00:00:00", tomorrow = "2024-05-16 00:00:00";
  const json range = {{"$gte", today}, {"$lt", tomorrow}};
  // In the last case both operators turn into "$gte", and an object can hold that key once.
  // Today's bound takes the key and yesterday's moves to the "$and" list, so neither condition is
  // lost.
  const std::pair<json, json> cases[] = {
      {{{"$eq", "今天"}}, range},
      {{{"$in", "今天"}}, range},
      {{{"$ne", "今天"}}, {{"$not", range}}},
      {{{"$nin", "今天"}}, {{"$not", range}}},
      {{{"$not", "今天"}}, {{"$not", range}}},
      {{{"$gt", "今天"}}, {{"$gte", tomorrow}}},
      {{{"$gte", "今天"}}, {{"$gte", today}}},
      {{{"$lt", "今天"}}, {{"$lt", today}}},
      {{{"$lte", "今天"}}, {{"$lt", tomorrow}}},
      {{{"$not", {{"$lte", "今天"}}}}, {{"$not", {{"$lt", tomorrow}}}}},
      // A single time keeps its operator; texts that hold no time stay as they are.
      {{{"$ne", "2024-03"}}, {{"$ne", "2024-03-01 00:00:00"}}},
      {{{"$regex", "2024"}, {"$exists", "今天"}}, {{"$regex", "2024"}, {"$exists", "今天"}}},
      // Two conditions on one operator: the second goes to an "$and" list of the field.
      {{{"$gte", "昨天"}, {"$gt", "今天"}},
       {{"$gte", tomorrow}, {"$and", {{{"createTime", {{"$gte", "2024-05-14 00:00:00"}}}}}}}},
  };
  for (const auto& [in, want] : cases) {
    json e = detail::ExpandDynamicTimes({{"createTime", in}}, clock);
    // Compares the whole operator map, so a leftover original operator would fail the case as
    // well.
    EXPECT_EQ(e["createTime"], want) << in.dump();
  }
}

// ---- against the databases -------------------------------------------------------------------

struct Db {
  // Becomes the last part of the test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Dialect dialect;
};

// Runs each test once per database. Every test gets its own project and directory, filled with the
// same four rows, so tests that update or delete cannot disturb the others.
class QueryTest : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    // Must be set first: the project name and Dir() are both built from it.
    suffix_ = testing::UniqueSuffix();
    project_ = "q_" + suffix_;
    // The client gets this clock, so words like "今天" in a filter mean 15 May 2024 whatever the
    // real date, and the creation times of the rows below are chosen around it.
    clock_ = std::make_shared<FixedClock>(LocalTime(2024, 5, 15, 12, 0, 0));
    auto c = Client::Open(test::LocalSettings(GetParam().dialect, Dir() + "/meta.db"), clock_);
    // A fatal failure here skips the test body but still runs TearDown, with db_ left null.
    ASSERT_TRUE(c.ok()) << c.error().Text();
    db_ = c.value();
    auto field = [](const char* id, const char* name, int idx, bool checked, json style, Value bi,
                    Time created) {
      Row r{{"id", std::string(id)},    {"tableId", std::string("t1")}, {"name", std::string(name)},
            {"colIndex", int64_t{idx}}, {"checked", checked},           {"biType", bi},
            {"createTime", created}};
      // A null style is stored as an empty value, not as the text "null"; other styles are stored
      // as serialized JSON, which filters such as "style.size.w" look into.
      r["style"] = style.is_null() ? Value{} : Value(style.dump());
      return r;
    };
    // The rows differ where the filters need it. f3 has a literal "$" in its name and no biType,
    // f4 has no style, and f4 was created exactly at midnight, which shows that the start of a day
    // belongs to that day.
    const Row rows[] = {
        field("f1", "abc1", 1, true, {{"color", "red"}, {"size", {{"w", 1}}}}, std::string("int"),
              LocalTime(2024, 5, 15, 10, 0, 0)),
        field("f2", "xabc", 2, false, {{"color", "blue"}}, std::string("float"),
              LocalTime(2024, 5, 14, 10, 0, 0)),
        field("f3", "abc$", 3, true, {{"color", "red"}}, Value{}, LocalTime(2024, 1, 10, 8, 0, 0)),
        field("f4", "zzz", 4, false, nullptr, std::string("int"), LocalTime(2024, 5, 15, 0, 0, 0)),
    };
    for (const auto& r : rows) {
      auto s = db_->Save(ctx_, project_, DatasetFieldTable(), r);
      ASSERT_TRUE(s.ok()) << s.error().Text();
    }
  }
  void TearDown() override {
    // db_ is null when SetUp failed before opening the client, and there is then nothing to drop.
    if (db_) test::DropAndClose(*db_, project_, Dir());
  }
  std::string Dir() const { return "/tmp/ds-metadb-query-" + suffix_; }

  // Passes on a decoding error and a query error through the same Result, so callers need not know
  // at which stage an option was refused.
  Result<FindResult> Find(const std::string& option_json) {
    auto o = QueryOption::Parse(option_json);
    if (!o.ok()) return o.error();
    return db_->FindMany(ctx_, project_, DatasetFieldTable(), o.value());
  }
  // Keeps the order of the rows, for tests of sorting and paging.
  static std::vector<std::string> Ids(const FindResult& r) {
    std::vector<std::string> ids;
    for (const auto& row : r.rows) ids.push_back(GetString(row, "id"));
    return ids;
  }
  // Drops the order, for filters that set no sort; the database may then return rows in any order.
  static std::set<std::string> IdSet(const FindResult& r) {
    auto v = Ids(r);
    return {v.begin(), v.end()};
  }

  // One context with a 60 second limit serves the setup and the body of a test.
  Ctx ctx_ = Ctx::WithTimeout(60s);
  std::string suffix_, project_;
  std::shared_ptr<FixedClock> clock_;
  std::shared_ptr<Client> db_;
};

// A filter as JSON text and the ids it must select. The text is pasted into a full option, so it
// must be a complete JSON value.
struct FilterCase {
  const char* filter;
  std::set<std::string> want;
};

TEST_P(QueryTest, FilterOperators) {
  // "$regex" with a leading "^" is a prefix match that takes the rest literally: "^abc$" finds f3,
  // whose name is "abc$", while "abc$" alone is a suffix match and finds "xabc". An empty "$in"
  // list matches no row, but a "$in" whose value is not a list sets no condition. "$in" with "今天"
  // still works because it has already been expanded to a range. Fields inside an "$or" object are
  // joined by AND.
  const FilterCase cases[] = {
      {R"({})", {"f1", "f2", "f3", "f4"}},
      {R"({"name": "zzz"})", {"f4"}},
      {R"({"colIndex": {"$gt": 2}})", {"f3", "f4"}},
      {R"({"colIndex": {"$gte": 2, "$lt": 4}})", {"f2", "f3"}},
      {R"({"colIndex": {"$lte": 1}})", {"f1"}},
      {R"({"colIndex": {"$ne": 1}})", {"f2", "f3", "f4"}},
      {R"({"colIndex": {"$eq": 3}})", {"f3"}},
      {R"({"id": {"$in": ["f1", "f2", "f1"]}})", {"f1", "f2"}},
      {R"({"id": {"$in": []}})", {}},
      {R"({"id": {"$in": "f1"}})", {"f1", "f2", "f3", "f4"}},
      {R"({"id": {"$nin": ["f1"]}})", {"f2", "f3", "f4"}},
      {R"({"id": ["f3", "f4"]})", {"f3", "f4"}},
      {R"({"name": {"$regex": "^abc"}})", {"f1", "f3"}},
      {R"({"name": {"$regex": "abc$"}})", {"f2"}},
      {R"({"name": {"$regex": "^abc$"}})", {"f3"}},
      {R"({"name": {"$regex": "bc"}})", {"f1", "f2", "f3"}},
      {R"({"name": {"$regex": ""}})", {"f1", "f2", "f3", "f4"}},
      {R"({"biType": {"$exists": false}})", {"f3"}},
      {R"({"biType": {"$exists": true}})", {"f1", "f2", "f4"}},
      {R"({"biType": null})", {"f3"}},
      {R"({"biType": {"$ne": null}})", {"f1", "f2", "f4"}},
      {R"({"checked": true})", {"f1", "f3"}},
      {R"({"$or": [{"name": "zzz"}, {"colIndex": 1}]})", {"f1", "f4"}},
      {R"({"$or": [{"name": "zzz"}, {"colIndex": 1}], "checked": false})", {"f4"}},
      {R"({"$and": [{"checked": true}, {"colIndex": {"$gt": 1}}]})", {"f3"}},
      {R"({"$or": {"checked": true, "colIndex": 1}})", {"f1"}},
      {R"({"colIndex": {"$not": {"$gt": 2}}})", {"f1", "f2"}},
      {R"({"colIndex": {"$not": {"$in": [1, 2]}}})", {"f3", "f4"}},
      // Both negations are one OR group, so the other condition still applies to every row.
      {R"({"colIndex": {"$not": {"$gt": 3, "$lt": 2}}, "checked": true})", {"f1", "f3"}},
      {R"({"name": {"$not": {"$regex": "^abc"}}})", {"f2", "f4"}},
      {R"({"name": {"$not": "zzz"}})", {"f1", "f2", "f3"}},
      {R"({"style.color": "red"})", {"f1", "f3"}},
      {R"({"style.size.w": 1})", {"f1"}},
      {R"({"style.color": ["red", "blue"], "colIndex": {"$gt": 1}})", {"f2", "f3"}},
      {R"({"createTime": "今天"})", {"f1", "f4"}},
      {R"({"createTime": "昨天"})", {"f2"}},
      {R"({"createTime": {"$gte": "nowinstant - 1 d"}})", {"f1", "f2", "f4"}},
      {R"({"createTime": {"$lt": "2024-02"}})", {"f3"}},
      {R"({"$or": [{"createTime": "今天"}, {"name": "xabc"}]})", {"f1", "f2", "f4"}},
      // A relative time inside an operator map stands for its whole range.
      {R"({"createTime": {"$eq": "今天"}})", {"f1", "f4"}},
      {R"({"createTime": {"$ne": "今天"}})", {"f2", "f3"}},
      {R"({"createTime": {"$gt": "昨天"}})", {"f1", "f4"}},
      {R"({"createTime": {"$gt": "今天"}})", {}},
      {R"({"createTime": {"$gte": "昨天"}})", {"f1", "f2", "f4"}},
      {R"({"createTime": {"$lt": "今天"}})", {"f2", "f3"}},
      {R"({"createTime": {"$lte": "昨天"}})", {"f2", "f3"}},
      {R"({"createTime": {"$in": "今天"}})", {"f1", "f4"}},
      {R"({"createTime": {"$nin": "今天"}})", {"f2", "f3"}},
      {R"({"createTime": {"$not": "今天"}})", {"f2", "f3"}},
      {R"({"createTime": {"$not": {"$gt": "昨天"}}})", {"f2", "f3"}},
      {R"({"createTime": {"$not": {"$eq": "今天"}}})", {"f2", "f3"}},
      {R"({"createTime": {"$ne": "今天", "$gte": "昨天"}})", {"f2"}},
      {R"({"createTime": {"$gte": "2024-05-14", "$gt": "今天"}})", {}},
      {R"({"createTime": {"$eq": "今天", "$lt": "nowinstant h"}})", {"f1", "f4"}},
      // Negating an empty list excludes nothing, as an empty "$nin" does.
      {R"({"id": {"$nin": []}})", {"f1", "f2", "f3", "f4"}},
      {R"({"id": {"$not": {"$in": []}}})", {"f1", "f2", "f3", "f4"}},
      {R"({"id": {"$not": []}})", {"f1", "f2", "f3", "f4"}},
      {R"({"colIndex": {"$not": {"$in": [], "$gt": 2}}})", {"f1", "f2"}},
  };
  for (const auto& c : cases) {
    // Wraps the bare filter in an option object; the count below parses the same text again
    // because Find does not hand out its parsed option.
    auto r = Find(std::string(R"({"filter": )") + c.filter + "}");
    ASSERT_TRUE(r.ok()) << c.filter << ": " << r.error().Text();
    EXPECT_EQ(IdSet(r.value()), c.want) << c.filter;
    // Counting must agree with reading for every filter. It also exposes a row returned twice,
    // which the set comparison above would hide.
    auto n = db_->FindCount(ctx_, project_, DatasetFieldTable(),
                            QueryOption::Parse(std::string(R"({"filter": )") + c.filter + "}").value());
    ASSERT_TRUE(n.ok()) << c.filter;
    EXPECT_EQ(n.value(), static_cast<int64_t>(c.want.size())) << c.filter;
  }
}

TEST_P(QueryTest, SortPagingProjectionAndCounts) {
  auto r = Find(R"({"sort": {"colIndex": -1}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Ids(r.value()), (std::vector<std::string>{"f4", "f3", "f2", "f1"}));
  // The total is filled in only on request; without "withCount" it stays 0 even though four rows
  // came back.
  EXPECT_EQ(r->count, 0);
  r = Find(R"({"skip": 1, "limit": 2, "sort": {"colIndex": 1}})");
  EXPECT_EQ(Ids(r.value()), (std::vector<std::string>{"f2", "f3"}));
  r = Find(R"({"skip": 1, "sort": {"colIndex": 1}})");
  EXPECT_EQ(Ids(r.value()).size(), 4u) << "skip without limit reads every row";
  r = Find(R"({"limit": 2, "sort": {"colIndex": 1}})");
  EXPECT_EQ(Ids(r.value()), (std::vector<std::string>{"f1", "f2"}));
  // "sort" ranks before "sorts": checked rows come first, f3 and f1 by falling colIndex, then the
  // unchecked f4 and f2.
  r = Find(R"({"sort": {"checked": -1}, "sorts": [{"colIndex": -1}]})");
  EXPECT_EQ(Ids(r.value()), (std::vector<std::string>{"f3", "f1", "f4", "f2"}));
  r = Find(R"({"sort": {"bogus": 1, "colIndex": 2}})");
  ASSERT_TRUE(r.ok()) << "undeclared sort keys are dropped";
  EXPECT_EQ(r->rows.size(), 4u);

  // Of the three keys only "name" is a declared column. The row must hold exactly one value, so
  // the id is not added on its own.
  r = Find(R"({"project": {"name": 1, "bogus": 1, "": 1}, "sort": {"colIndex": 1}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 4u);
  EXPECT_EQ(r->rows[0].size(), 1u);
  EXPECT_EQ(GetString(r->rows[0], "name"), "abc1");

  r = Find(R"({"limit": 1, "withCount": true, "filter": {"checked": true}})");
  EXPECT_EQ(r->rows.size(), 1u);
  // The count follows the filter and ignores the limit: f1 and f3 match, though one row was
  // returned.
  EXPECT_EQ(r->count, 2);
  // Asks for the total alone: no rows come back, and the count is filled in without "withCount".
  r = Find(R"({"withoutBody": true})");
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(r->count, 4);

  // Four rows hold two different values of "checked", so two rows remain.
  r = Find(R"({"distinct": {"checked": 1}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->rows.size(), 2u);
}

TEST_P(QueryTest, GroupingAndDateParts) {
  // Sorting by the group alias "c" puts false before true, so the first row is the unchecked
  // group. {"$sum": 1} adds one per row and so counts them.
  auto r =
      Find(R"({"groupBy": {"c": "$checked"}, "groupFields": {"n": {"$sum": 1}, "top": {"$max": "$colIndex"}},
                    "sort": {"c": 1}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(GetDouble(r->rows[0], "n"), 2);
  EXPECT_EQ(GetDouble(r->rows[0], "top"), 4);  // unchecked: f2, f4
  EXPECT_EQ(GetDouble(r->rows[1], "top"), 3);

  // Creation times fall on three days, with f1 and f4 sharing 15 May. The total counts groups, 3,
  // not the 4 rows beneath them. No sort is given, yet the groups are expected in rising order of
  // day.
  r = Find(R"({"groupBy": {"day": {"$dateToString": {"format": "%Y-%m-%d", "date": "$createTime"}}},
               "groupFields": {"n": {"$count": "$id"}}, "withCount": true})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(GetString(r->rows[0], "day"), "2024-01-10");
  EXPECT_EQ(GetString(r->rows[2], "day"), "2024-05-15");
  EXPECT_EQ(GetDouble(r->rows[2], "n"), 2);

  // The column is named here without the leading "$". The month comes back as two-digit text; f3
  // is the January group and the other three rows form the May group.
  r = Find(R"({"groupBy": {"m": {"$month": "createTime"}}, "groupFields": {"n": {"$sum": 1}}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(GetString(r->rows[0], "m"), "01");
}

TEST_P(QueryTest, UpdateManyAndDeleteFilter) {
  auto o = QueryOption::Parse(R"({"filter": {"checked": true}})").value();
  auto n = db_->UpdateMany(ctx_, project_, DatasetFieldTable(), o, {{"name", std::string("same")}});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // f1 and f3 are the checked rows.
  EXPECT_EQ(n.value(), 2);
  // Selects by the name just written, so deleting two rows also proves that the update reached the
  // table.
  auto d = db_->DeleteFilter(ctx_, project_, DatasetFieldTable(), QueryOption::Where({{"name", "same"}}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), 2);
  auto left = Find("{}");
  EXPECT_EQ(IdSet(left.value()), (std::set<std::string>{"f2", "f4"}));
}

// Hostile keys and values must fail cleanly or match nothing; the table stays intact.
TEST_P(QueryTest, HostileOptionsNeverChangeTheStatement) {
  // The strings are raw for C++, so \" is a JSON escape and the decoded key holds a real quote. In
  // most entries the text sits where a column, alias, path or format belongs, which cannot be
  // bound as a parameter the way a value can.
  const char* hostile[] = {
      R"({"filter": {"name": "' OR '1'='1"}})",
      R"({"filter": {"name": "x'; DROP TABLE dataset_field; --"}})",
      R"({"filter": {"name\"; DROP TABLE dataset_field; --": "x"}})",
      R"({"filter": {"na`me` = `name` OR 1=1 -- ": "x"}})",
      R"({"filter": {"name": {"$regex": "%' OR 1=1 --"}}})",
      R"({"filter": {"style.color') OR 1=1 --": "red"}})",
      R"({"filter": {"style.a\"b": "red"}})",
      R"({"filter": {"style.x": {"$where": "1=1"}}})",
      R"({"filter": {"$where": "1=1"}})",
      R"({"filter": {"$or": "1=1", "name": "x"}})",
      R"({"filter": {"$or": [{"1=1 OR name": "x"}]}})",
      R"({"filter": {"id": {"$in": ["f1') OR ('1'='1"]}}})",
      R"({"filter": {"colIndex": {"$gt": "0 OR 1=1"}}, "limit": 0})",
      R"({"filter": {"name": "x"}, "sort": {"name; DROP TABLE dataset_field": 1}})",
      R"({"filter": {"name": "x"}, "groupBy": {"g\"; DROP TABLE dataset_field; --": "$name"}})",
      R"({"filter": {"name": "x"}, "groupFields": {"n": {"$sum": {"sleep(1)); DROP TABLE dataset_field; --": 1}}}})",
      R"({"filter": {"name": "x"}, "groupFields": {"n": {"$sum": "$name\") FROM dataset_field; --"}}})",
      R"({"filter": {"name": "x"}, "distinct": {"name`; DROP TABLE dataset_field; --": 1}})",
      R"({"filter": {"name": "x"}, "groupBy": {"d": {"$dateToString": {"format": "%Y'); DROP TABLE x; --", "date": "$createTime"}}}})",
  };
  for (const char* h : hostile) {
    auto r = Find(h);
    if (r.ok()) {
      // An aggregate without grouping returns one row even when nothing matched, so a single row
      // is allowed. It must carry no id; a real row showing up here would mean the filter had been
      // bypassed.
      EXPECT_TRUE(r->rows.empty() || r->rows.size() == 1) << h;
      for (const auto& row : r->rows) EXPECT_EQ(GetString(row, "id"), "") << h;
    }
    // The table is read again after each entry, so a failure names the text that caused it.
    auto all = Find("{}");
    ASSERT_TRUE(all.ok()) << "table damaged after " << h << ": " << all.error().Text();
    EXPECT_EQ(all->rows.size(), 4u) << h;
  }
  auto project = Find(R"({"project": {"name; DROP TABLE dataset_field": 1}})");
  // With its only key dropped, the projection must still give a valid query over all rows.
  ASSERT_TRUE(project.ok()) << "undeclared projection keys are dropped";
  EXPECT_EQ(project->rows.size(), 4u);
}

// Runs every TEST_P above against each database and uses Db::name as the suffix, as in
// Databases/QueryTest.FilterOperators/sqlite. A case added to a table above must therefore hold in
// all three dialects.
INSTANTIATE_TEST_SUITE_P(Databases, QueryTest,
                         ::testing::Values(Db{"sqlite", Dialect::kSQLite}, Db{"pg", Dialect::kPostgres},
                                           Db{"mysql", Dialect::kMySQL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ds::metadb
