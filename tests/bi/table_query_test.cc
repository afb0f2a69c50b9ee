// Table-style queries and the JSON schema of datasets end to end: a table of its own in the PostgreSQL
// and the MariaDB fixture database, the options run through the BI back end, the rows compared.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bi/bi_fixture.h"

namespace ds::bi {
namespace {

using nlohmann::ordered_json;

// Runs JSON query options and schema requests against the same small events table in PostgreSQL
// and MariaDB and compares the returned rows. A test creates the table, registers it as a dataset
// and sends options through a helper that parses them, runs them in the back end and parses the
// JSON answer. Ordered JSON is used throughout because the order of keys is part of what is
// checked. The expected ids and sums all follow from the four fixture rows, so changing those rows
// means recomputing the cases. Schemas are also checked by an external validator script.
struct Source {
  const char* driver;
  std::string id;
};

// Holds the helpers that make the events table, run options and reduce rows to ids or keys, so the
// tests can state their expectations as short lists.
class TableQueryTest : public BiTest {
 protected:
  // The events table in both fixture databases: one row yesterday (UTC) at noon in each region, one
  // three days ago, one today; one row without a name.
  std::string Events() {
    const std::string name = "tq_" + testing::UniqueSuffix();
    // Times are counted from midnight UTC of the current day: minus 12 hours is yesterday at noon,
    // well away from either day boundary. AT TIME ZONE 'UTC' makes the values independent of the
    // session's time zone.
    ExecExternal(
        "postgres",
        {"CREATE TABLE " + name +
             " (id INTEGER, name VARCHAR(20), region VARCHAR(20), amount INTEGER, created TIMESTAMP)",
         "INSERT INTO " + name +
             " SELECT * FROM (VALUES"
             " (1, 'abc', 'north', 10, date_trunc('day', now() AT TIME ZONE 'UTC') - interval '12 hours'),"
             " (2, 'xabc', 'north', 20, date_trunc('day', now() AT TIME ZONE 'UTC') - interval '3 days'),"
             " (3, 'bca', 'south', 5, date_trunc('day', now() AT TIME ZONE 'UTC') - interval '12 hours'),"
             " (4, NULL, 'south', 7, now() AT TIME ZONE 'UTC')) AS v"});
    // The same four rows in MariaDB's dialect. UTC_DATE and UTC_TIMESTAMP are used because NOW
    // would follow the session's time zone and could move rows to another day.
    ExecExternal("mysql",
                 {"CREATE TABLE " + name +
                      " (id INTEGER, name VARCHAR(20), region VARCHAR(20), amount INTEGER, created DATETIME)",
                  "INSERT INTO " + name +
                      " VALUES (1, 'abc', 'north', 10, DATE_SUB(UTC_DATE(), INTERVAL 12 HOUR)),"
                      " (2, 'xabc', 'north', 20, DATE_SUB(UTC_DATE(), INTERVAL 3 DAY)),"
                      " (3, 'bca', 'south', 5, DATE_SUB(UTC_DATE(), INTERVAL 12 HOUR)),"
                      " (4, NULL, 'south', 7, UTC_TIMESTAMP())"});
    return name;
  }
  std::vector<Source> Sources() { return {{"postgres", pg_source_}, {"mysql", my_source_}}; }

  // Bad options and failed queries both come back as an error in the Result, so a test can check a
  // refusal without knowing which step refused.
  Result<ordered_json> Query(BiBe& be, const std::string& dataset, const std::string& options) {
    DS_ASSIGN_OR_RETURN(auto o, sql::AugmentQueryOption::Parse(options));
    DS_ASSIGN_OR_RETURN(std::string body, be.QueryDatasetDataWOption(Ctx(), project_, dataset, std::move(o)));
    return ordered_json::parse(body);
  }
  // Uses the fixture's back end unless another is given. A failed query is reported with its
  // options and gives an empty array, so a loop over cases carries on.
  ordered_json MustQuery(const std::string& dataset, const std::string& options, BiBe* be = nullptr) {
    auto rows = Query(be ? *be : *be_, dataset, options);
    EXPECT_TRUE(rows.ok()) << options << ": " << rows.error().Text();
    return rows.ok() ? *rows : ordered_json::array();
  }
  // Every row must have an "id"; at() throws when it is missing, so a query read through this
  // helper must not leave the column out.
  static std::vector<int64_t> Ids(const ordered_json& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.at("id").get<int64_t>());
    return out;
  }
  // What the JSON Schema validator says of the rows ("" when every row is valid).
  static std::string Validate(const ordered_json& schema, const ordered_json& rows) {
    // Each call works in a directory of its own, so tests running at the same time do not
    // overwrite each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("ds-schema-" + testing::UniqueSuffix());
    std::filesystem::create_directories(dir);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the script starts.
    std::ofstream(dir / "schema.json") << schema.dump();
    std::ofstream(dir / "rows.json") << rows.dump();
    // Error output is joined to standard output, since popen reads only the latter; the script's
    // complaints then end up in the returned text.
    const std::string command = std::string(DS_SOURCE_DIR) + "/tests/support/json_schema_check.py " +
                                (dir / "schema.json").string() + " " + (dir / "rows.json").string() + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "cannot run " + command;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the script to end, so the directory can be removed afterwards.
    const int status = pclose(p);
    std::filesystem::remove_all(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    // An empty string means valid to the caller, so a failure without output is turned into a text
    // naming the status.
    return out.empty() ? "validator exit status " + std::to_string(status) : out;
  }
  static std::vector<std::string> Keys(const ordered_json& row) {
    std::vector<std::string> out;
    for (const auto& [k, v] : row.items()) out.push_back(k);
    return out;
  }
};

TEST_P(TableQueryTest, FiltersOrderAndPaging) {
  const std::string table = Events();
  // Ids are compared in order. Cases without a sort expect at most one row, because a database may
  // return unsorted rows in any order.
  struct Case {
    const char* options;
    std::vector<int64_t> ids;
  };
  // The amounts of rows 1 to 4 are 10, 20, 5 and 7. Negating "over 6 and under 15" therefore drops
  // rows 1 and 4 and leaves 2 and 3. Sorting by region downwards and then by amount gives south
  // with 5 and 7, then north with 10 and 20: 3, 4, 1, 2. For ids downwards, skipping one of 4, 3,
  // 2, 1 and taking two gives 3, 2.
  const Case cases[] = {
      {R"({"sort": {"id": 1}})", {1, 2, 3, 4}},
      {R"({"filter": {"name": {"$regex": "^abc"}}, "sort": {"id": 1}})", {1}},
      {R"({"filter": {"name": {"$regex": "abc$"}}, "sort": {"id": 1}})", {1, 2}},
      {R"({"filter": {"name": {"$regex": "bc"}}, "sort": {"id": 1}})", {1, 2, 3}},
      {R"({"filter": {"name": {"$regex": "a^b"}}, "sort": {"id": 1}})", {}},
      {R"({"filter": {"name": {"$regex": null}}, "sort": {"id": 1}})", {4}},
      {R"({"filter": {"amount": {"$not": {"$gte": 10}}}, "sort": {"id": 1}})", {3, 4}},
      {R"({"filter": {"amount": {"$not": {"$gt": 6, "$lt": 15}}}, "sort": {"id": 1}})", {2, 3}},
      // startswith cannot be negated: the condition is dropped and the query runs without it.
      {R"({"filter": {"name": {"$not": {"$regex": "^a"}}}, "sort": {"id": 1}})", {1, 2, 3, 4}},
      // "in" is not written by the filter expressions; a direct array is IN.
      {R"({"filter": {"id": {"$in": [1, 2]}}, "sort": {"id": 1}})", {1, 2, 3, 4}},
      {R"({"filter": {"id": [1, 2]}, "sort": {"id": 1}})", {1, 2}},
      {R"({"filter": {"created": "nowzero - 1d"}, "sort": {"id": 1}})", {1, 3}},
      {R"({"filter": {"$or": [{"id": 1}, {"region": "south"}]}, "sort": {"id": 1}})", {1, 3, 4}},
      {R"({"filter": {"region": "north", "amount": {"$gt": 10}}})", {2}},
      {R"({"filter": {"$not": {"$or": [{"id": 1}, {"region": "south"}]}}})", {2}},
      {R"({"filter": {"name": "o'b"}})", {}},
      {R"({"sort": {"id": -1}, "limit": 2, "skip": 1})", {3, 2}},
      {R"({"sorts": [{"region": -1}, {"amount": 1}]})", {3, 4, 1, 2}},
      // Paged by default: skip alone still offsets, under the page size.
      {R"({"skip": 2, "sort": {"id": 1}})", {3, 4}},
      {R"({"limit": 0})", {}},
  };
  for (const auto& src : Sources()) {
    DatasetTable d = Table("events_" + testing::UniqueSuffix(), table, src.id);
    for (const auto& c : cases)
      EXPECT_EQ(Ids(MustQuery(d.ID, c.options)), c.ids) << src.driver << " " << c.options;
  }
}

TEST_P(TableQueryTest, ProjectionAndGrouping) {
  const std::string table = Events();
  for (const auto& src : Sources()) {
    DatasetTable d = Table("events_" + testing::UniqueSuffix(), table, src.id);
    // {} selects every column in schema order.
    ordered_json all = MustQuery(d.ID, "{}");
    ASSERT_EQ(all.size(), 4u) << src.driver;
    EXPECT_EQ(Keys(all[0]), (std::vector<std::string>{"id", "name", "region", "amount", "created"}))
        << src.driver;
    // The order of project does not matter, nor its values.
    ordered_json some = MustQuery(d.ID, R"({"project": {"region": 1, "id": 0}, "sort": {"id": 1}})");
    ASSERT_EQ(some.size(), 4u);
    // "id" is selected although its value is 0, and it comes first although it was named second.
    EXPECT_EQ(some[0].dump(), R"({"id":1,"region":"north"})") << src.driver;

    ordered_json groups = MustQuery(d.ID, R"({"groupBy": {"区域": "$region"},
        "groupFields": {"数量": {"$sum": 1}, "合计": {"$sum": "$amount"}}, "sort": {"region": 1}})");
    ASSERT_EQ(groups.size(), 2u) << src.driver << groups.dump();
    // The aggregates come back with 合计 before 数量, although the request names them the other way
    // round; the group key stands in front.
    EXPECT_EQ(Keys(groups[0]), (std::vector<std::string>{"区域", "合计", "数量"})) << src.driver;
    EXPECT_EQ(groups[0]["区域"], "north");
    // North sums 10 + 20 = 30 over two rows and south 5 + 7 = 12. The sum is read as a double
    // because the databases type SUM over integers differently, PostgreSQL as bigint and MariaDB
    // as decimal.
    EXPECT_EQ(groups[0]["合计"].get<double>(), 30) << groups.dump();
    EXPECT_EQ(groups[0]["数量"].get<int64_t>(), 2) << groups.dump();
    EXPECT_EQ(groups[1]["合计"].get<double>(), 12) << groups.dump();

    // groupBy without groupFields is not grouped and selects every column of the source.
    ordered_json ungrouped = MustQuery(d.ID, R"({"groupBy": {"区域": "$region"}})");
    EXPECT_EQ(ungrouped.size(), 4u) << src.driver;

    // A "*" in project names no column.
    auto star = Query(*be_, d.ID, R"({"project": {"*": 1}})");
    ASSERT_FALSE(star.ok());
    EXPECT_NE(star.error().Text().find("非count聚合但field未匹配"), std::string::npos) << star.error().Text();
  }
}

TEST_P(TableQueryTest, UnknownKeysRunNothing) {
  DatasetTable d = Table("events_" + testing::UniqueSuffix(), Events(), pg_source_);
  // The unknown name is placed in each part of the options in turn: both sort forms, the
  // projection, a nested filter, the group key and an aggregate. "Name" differs from the real
  // column only in case, so keys are case-sensitive.
  for (const char* options :
       {R"({"sort": {"nope": 1}})", R"({"sorts": [{"nope": 1}]})", R"({"project": {"nope": 1}})",
        R"({"filter": {"$or": [{"nope": 1}]}})", R"({"filter": {"Name": "abc"}})",
        R"({"groupBy": {"g": "$nope"}, "groupFields": {"n": {"$sum": 1}}})",
        R"({"groupBy": {"g": "$region"}, "groupFields": {"n": {"$max": "$nope"}}})"}) {
    auto rows = Query(*be_, d.ID, options);
    ASSERT_FALSE(rows.ok()) << options;
    EXPECT_EQ(rows.error().Text().rfind("queryOption中存在未知key: ", 0), 0u) << rows.error().Text();
  }
}

TEST_P(TableQueryTest, PageSizeIsCapped) {
  DatasetTable d = Table("events_" + testing::UniqueSuffix(), Events(), my_source_);
  // The cap of 2 applies with no limit and with a limit of 100. Skipping is not capped: with skip
  // 2 the next page holds rows 3 and 4.
  BiBeDeps deps = Deps();
  deps.table_query_max_rows = 2;
  BiBe small(deps);
  EXPECT_EQ(Ids(MustQuery(d.ID, R"({"sort": {"id": 1}})", &small)), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Ids(MustQuery(d.ID, R"({"sort": {"id": 1}, "limit": 100})", &small)),
            (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Ids(MustQuery(d.ID, R"({"sort": {"id": 1}, "skip": 2})", &small)), (std::vector<int64_t>{3, 4}));
}

TEST_P(TableQueryTest, ComputedFieldsAndRepeatedNames) {
  const std::string events = Events();
  const std::string tags = "tqtags_" + testing::UniqueSuffix();
  // Only events 1 and 3 have a tag, and only the PostgreSQL database gets this table, because the
  // test uses that source alone.
  ExecExternal("postgres", {"CREATE TABLE " + tags + " (event_id INTEGER, name VARCHAR(20))",
                            "INSERT INTO " + tags + " VALUES (1, 'red'), (3, 'blue')"});
  DatasetTable d = Table("events_" + testing::UniqueSuffix(), events, pg_source_);
  auto fields = Fields(d.ID);
  dataset::FieldCreateReq req;
  req.ProjectId = project_;
  req.TableId = d.ID;
  req.Name = "double";
  req.Expression = "[" + FieldId(fields, "amount") + "] * 2";
  req.BiType = model::FT_Int;
  ASSERT_TRUE(be_->CreateCustomField(Ctx(), trace_, req).ok());
  // A computed field is addressed by its display name.
  ordered_json doubled = MustQuery(d.ID, R"({"filter": {"double": {"$gt": 15}}, "sort": {"double": 1}})");
  // The doubled amounts are 20, 40, 10 and 14; those above 15 belong to rows 1 and 2, already in
  // rising order.
  EXPECT_EQ(Ids(doubled), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(doubled[0]["double"].get<int64_t>(), 20);
  EXPECT_EQ(Keys(MustQuery(d.ID, "{}")[0]).back(), "double");

  // Two fields named "name" (the events' and the tags' of a union) are name and name_2.
  DatasetTable t = Table("tags_" + testing::UniqueSuffix(), tags, pg_source_);
  auto ft = Fields(t.ID);
  dataset::UnionConfig child;
  child.Dataset = t.ID;
  // event_id serves the join but is not listed as an output field, so it does not appear in the
  // schema of the union.
  child.Fields = {FieldId(ft, "name")};
  // A left join keeps events without a tag, with NULL as their tag name.
  child.Rel2Parent = dataset::DsRelation{"left", {{FieldId(fields, "id"), FieldId(ft, "event_id")}}};
  dataset::UnionConfig root;
  root.Dataset = d.ID;
  root.Fields = {FieldId(fields, "id"), FieldId(fields, "name")};
  root.Children = {child};
  auto r = Req("union_" + testing::UniqueSuffix(), "union", "");
  r.Config.Union = root;
  DatasetTable u = MustCreate(r);
  auto schema = be_->DatasetJSONSchema(Ctx(), project_, u.ID);
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  EXPECT_EQ(schema->Form, (std::vector<std::string>{"id", "name", "name_2"}));
  // The suffixed name works in the filter as well as in the projection. "blue" belongs to event 3,
  // whose own name is "bca", so a mix-up of the two name columns would change the row.
  ordered_json rows =
      MustQuery(u.ID, R"({"filter": {"name_2": "blue"}, "project": {"name_2": 1, "name": 1}})");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].dump(), R"({"name":"bca","name_2":"blue"})");
}

TEST_P(TableQueryTest, Schema) {
  DatasetTable d = Table("events_" + testing::UniqueSuffix(), Events(), pg_source_);
  auto s = be_->DatasetJSONSchema(Ctx(), project_, d.ID);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ordered_json j = dataset::ToJson(*s);
  EXPECT_EQ(j["form"], ordered_json::parse(R"(["id","name","region","amount","created"])"));
  EXPECT_EQ(j["properties"]["amount"]["dbType"], "Int32");
  EXPECT_EQ(j["properties"]["created"]["fieldType"], "datePicker");
  EXPECT_EQ(j["properties"]["created"]["createForm"], "create");
  EXPECT_EQ(j["properties"]["name"]["textType"], "input");

  // The standard form is a JSON Schema every row of the dataset's table queries satisfies, NULL cells
  // and times included (checked by a validator of its own, not by this code's reading of the schema).
  ordered_json standard = dataset::StandardJsonSchema(*s);
  // Columns may hold NULL, so the standard form lists "null" beside the actual type; without it
  // the row with no name could not pass.
  EXPECT_EQ(standard["properties"]["id"]["type"], ordered_json::parse(R"(["integer","null"])"));
  EXPECT_EQ(standard["properties"]["created"]["format"], "date-time");
  ordered_json rows = MustQuery(d.ID, R"({"sort": {"id": 1}})");
  ASSERT_EQ(rows.size(), 4u);
  // Makes sure the rows really contain a NULL before they are validated, or that part of the check
  // would prove nothing.
  EXPECT_TRUE(rows[3]["name"].is_null()) << rows.dump();
  EXPECT_EQ(Validate(standard, rows), "") << standard.dump();
  // The check itself is real: a row the schema does not allow is reported.
  rows[0]["amount"] = 1.5;
  // The two changed rows break different rules: a fraction in an integer column and a word in a
  // time column.
  rows[1]["created"] = "yesterday";
  EXPECT_NE(Validate(standard, rows).find("row 1"), std::string::npos);

  // An unknown dataset has no columns.
  auto none = be_->DatasetJSONSchema(Ctx(), project_, dataset::NewUuid());
  // Asking for the schema of an unknown dataset succeeds, with a null form and an empty object of
  // properties, so a caller cannot detect a missing dataset from an error here.
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(dataset::ToJson(*none)["form"].is_null());
  EXPECT_EQ(dataset::ToJson(*none)["properties"], ordered_json::object());
}

// The parameter picks the database for the metadata; the events tables are in PostgreSQL and
// MariaDB in either case.
INSTANTIATE_TEST_SUITE_P(Metadata, TableQueryTest, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ds::bi
