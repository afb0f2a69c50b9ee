/*
 * Checks how dataset records are read, written, compared and prepared for storage. JSON comes in
 * through the type and mode converters, which either fall back to a default or return an error.
 * Create requests become dataset rows, while edit requests become maps holding just the members to
 * update. Tasks are compared by the part that decides their query, so the round trip test can use
 * that comparison to show that nothing relevant was lost. The error tests make sure a failed read
 * reports the record's own message.
 */
#include "dataset/records.h"

#include <gtest/gtest.h>

#include <set>

#include "dataset/requests.h"

namespace ds::dataset {
namespace {

using nlohmann::json;

// A type is accepted as a name in either case, as a number or as a number in text: "4" gives bool
// and 3 gives float. Unknown names and numbers out of range, such as "7", 9 and -1, become string
// without an error.
TEST(BITypeTest, JsonInputAndOutput) {
  struct Case {
    json in;
    BIType want;
  } cases[] = {
      {"INT", model::FT_Int},           {"7", model::FT_String},     {9, model::FT_String},
      {"Location", model::FT_Location}, {"4", model::FT_Bool},       {3, model::FT_Float},
      {-1, model::FT_String},           {"bogus", model::FT_String}, {6, model::FT_Binary},
      {"time", model::FT_Time},         {0, model::FT_String},
  };
  for (const auto& c : cases) {
    auto r = model::BITypeFromJson(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Only the wrong JSON kind is refused. An array or a bool is neither a name nor a number, so
  // there is nothing to fall back from.
  EXPECT_FALSE(model::BITypeFromJson(json::array()).ok());
  EXPECT_FALSE(model::BITypeFromJson(true).ok());
  EXPECT_EQ(json(model::FT_Float), json("float"));
  EXPECT_EQ(model::BITypeName(42), "string");
}

// The range can be traced through the conversions above: 3 is float and 4 is bool, both inside it,
// while 6 is binary and lies just past its upper end.
TEST(BITypeTest, MeasuresAreTwoToFive) {
  EXPECT_TRUE(model::IsMeasure(model::FT_Bool));
  EXPECT_TRUE(model::IsMeasure(model::FT_Location));
  EXPECT_TRUE(model::IsMeasure(model::FT_Int));
  EXPECT_FALSE(model::IsMeasure(model::FT_Binary));
  EXPECT_FALSE(model::IsMeasure(model::FT_Time));
  EXPECT_FALSE(model::IsMeasure(model::FT_String));
}

// Requests carry the mode as a JSON number, and the text "1" is refused there. The stored form may
// be text or an integer and is written back as text. Both readers name the rejected value in the
// error.
TEST(SyncModeTest, JsonAndStoredForms) {
  EXPECT_EQ(*model::SyncModeFromJson(json(2)), model::SYNC_Cron);
  auto bad = model::SyncModeFromJson(json(-1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid sync mode -1");
  auto stored = model::SyncModeFromStored(std::string_view("3"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().Text(), "invalid sync mode 3");
  EXPECT_EQ(*model::SyncModeFromStored(std::string_view("1")), model::SYNC_Direct);
  // Stored 0 reads back as SYNC_Illegal without an error, so rows that have no mode can still be
  // loaded.
  EXPECT_EQ(*model::SyncModeFromStored(int64_t{0}), model::SYNC_Illegal);
  EXPECT_EQ(model::SyncModeToStored(model::SYNC_Cron), "2");
  EXPECT_EQ(json(model::SYNC_Direct), json(1));
  EXPECT_FALSE(model::SyncModeFromJson(json("1")).ok());
}

// The view name is set to "given" so that the test below can prove that a name sent by the caller
// is replaced.
DbDatasetCreateReq CreateReq(const std::string& type, const std::string& source, SyncMode mode) {
  DbDatasetCreateReq r;
  r.DatasetType = type;
  r.DataSourceId = source;
  r.Mode = mode;
  r.ViewName = "given";
  r.Name = "n";
  r.ProjectId = "p";
  r.Config.Sql = "select 1";
  return r;
}

// A union drops both the source and the mode it was sent, since it is built from other datasets. A
// dataset on the built-in source is moved to cron even when direct was asked for. Other sources
// keep what the request says.
TEST(DatasetTableTest, CreateRequestRules) {
  auto u = CreateReq("UNION", "src", model::SYNC_Direct).ToDatasetTable();
  EXPECT_EQ(u.DataSourceID, "");
  EXPECT_EQ(u.Mode, model::SYNC_Illegal);
  auto s = CreateReq("sql", "src", model::SYNC_Direct).ToDatasetTable();
  EXPECT_EQ(s.DataSourceID, "src");
  EXPECT_EQ(s.Mode, model::SYNC_Direct);
  EXPECT_EQ(s.Config.Sql, "select 1");
  auto b = CreateReq("sql", kBuiltinDataSourceId, model::SYNC_Direct).ToDatasetTable();
  EXPECT_EQ(b.Mode, model::SYNC_Cron);

  // View names are generated as six letters. The test asks for more than 15 distinct names out of
  // 20, so a chance repeat does not fail it.
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto t = CreateReq("sql", "src", model::SYNC_Direct).ToDatasetTable();
    ASSERT_EQ(t.ViewName.size(), 6u);
    for (char c : t.ViewName) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << t.ViewName;
    EXPECT_NE(t.ViewName, "given");
    names.insert(t.ViewName);
  }
  EXPECT_GT(names.size(), 15u);

  // A row that arrives without an ID gets a 36-character one, and its view name is that ID with
  // each dash turned into an underscore.
  DatasetTable imported;
  imported.BeforeCreate();
  EXPECT_EQ(imported.ID.size(), 36u);
  std::string want = imported.ID;
  std::replace(want.begin(), want.end(), '-', '_');
  EXPECT_EQ(imported.ViewName, want);

  // Having an ID is not enough here: BeforeSave refuses an empty view name, whereas BeforeCreate
  // above fills it in.
  DatasetTable noview;
  noview.ID = "x";
  EXPECT_EQ(noview.BeforeSave().error().Text(), "viewName is empty");

  DatasetField f;
  EXPECT_EQ(f.BeforeCreate().error().Text(), "projectId is empty");
  DatasetRelation rel;
  // Both ends name the same dataset, the shortest possible cycle, and the record is refused before
  // it is stored.
  rel.TargetDs = rel.Dependency = "a";
  EXPECT_EQ(rel.BeforeCreate().error().Text(), "数据集不能依赖自身");
}

ProviderTask Task(const std::string& type, const std::string& sql) {
  ProviderTask t;
  t.DatasetType = type;
  t.Config.Sql = sql;
  return t;
}

// The dataset type is compared with its case, and the content only for kinds written in lower
// case. Two "SQL" tasks with different statements therefore count as the same, while two "sql"
// ones do not.
TEST(ProviderTaskTest, SameAsAndIsEmpty) {
  EXPECT_FALSE(Task("SQL", "a").SameAs(Task("sql", "a")));
  EXPECT_TRUE(Task("SQL", "a").SameAs(Task("SQL", "b")));  // only lower-case kinds compare content
  EXPECT_FALSE(Task("sql", "a").SameAs(Task("sql", "b")));
  EXPECT_TRUE(Task("sql", "").SameAs(Task("sql", "")));

  ProviderTask u1, u2;
  u1.DatasetType = u2.DatasetType = "union";
  // The unions differ in position alone, and that is enough to make the tasks differ. Once the
  // positions match they are equal again, and a different view name does not change that.
  u1.Config.Union = UnionConfig{"d1", {"f"}, Position{1, 2}, {}, std::nullopt};
  u2.Config.Union = UnionConfig{"d1", {"f"}, Position{3, 4}, {}, std::nullopt};
  EXPECT_FALSE(u1.SameAs(u2));
  u2.Config.Union->Pos = Position{1, 2};
  EXPECT_TRUE(u1.SameAs(u2));
  u2.ViewName = "other";
  EXPECT_TRUE(u1.SameAs(u2));

  DataQueryConfig q1, q2;
  // Assigning through the base reference copies just the ProviderTask part. The source ID belongs
  // to the derived type and is set separately, so it is the one difference between q1 and q2.
  static_cast<ProviderTask&>(q1) = Task("sql", "a");
  static_cast<ProviderTask&>(q2) = Task("sql", "a");
  q1.DataSourceID = "s1";
  q2.DataSourceID = "s2";
  EXPECT_FALSE(q1.SameAs(q2));

  // Emptiness looks at the member its kind uses. The helper fills only the SQL text, so a table
  // task is still empty, as is one with no type. Unlike SameAs, this check does recognise
  // upper-case "SQL".
  EXPECT_TRUE(Task("table", "x").IsEmpty());
  EXPECT_TRUE(Task("", "x").IsEmpty());
  EXPECT_FALSE(Task("SQL", "x").IsEmpty());
  ProviderTask b;
  b.DatasetType = "builtin";
  // A builtin config that is present but has no table type still counts as empty.
  b.Config.Builtin = BuiltinConfig{};
  EXPECT_TRUE(b.IsEmpty());
  b.Config.Builtin->TableType = "user";
  EXPECT_FALSE(b.IsEmpty());
}

// The builtin task turns into a plain table task named after its table type. Role comes with a
// fixed list of allowed columns, while for user that list is empty.
TEST(ProviderTaskTest, Builtin2TableRestrictsUserAndRole) {
  ProviderTask t;
  t.DatasetType = "builtin";
  t.ViewName = "v";
  t.Config.Builtin = BuiltinConfig{"builtin", "role", nullptr};
  auto table = t.Builtin2Table();
  EXPECT_EQ(table.DatasetType, "table");
  EXPECT_EQ(table.Config.Table, "role");
  EXPECT_EQ(table.Config.Restrict.AllowedCols,
            (std::vector<std::string>{"id", "name", "description", "createTime", "disabled"}));
  t.Config.Builtin->TableType = "user";
  EXPECT_TRUE(t.Builtin2Table().Config.Restrict.AllowedCols.empty());
  // The table type is checked only when the first member is "builtin": "nope" is invalid there and
  // passes with "user".
  EXPECT_TRUE((BuiltinConfig{"builtin", "nope", nullptr}).InvalidBuiltin());
  EXPECT_FALSE((BuiltinConfig{"user", "nope", nullptr}).InvalidBuiltin());
}

// A node comes before its children, and children keep their order, so b's child c is listed before
// the second a. The repeated a is kept, which means callers that need distinct datasets must
// remove duplicates themselves.
TEST(UnionConfigTest, DependsAndSelectedFieldsInPreOrder) {
  auto u = json::parse(R"({"ds":"a","fields":["a1"],"children":[
      {"ds":"b","fields":["b1","b2"],"children":[{"ds":"c","fields":["c1"]}]},
      {"ds":"a","fields":["a2"]}]})")
               .get<UnionConfig>();
  EXPECT_EQ(u.Depends(), (std::vector<std::string>{"a", "b", "c", "a"}));
  auto sel = u.SelectedFields();
  std::vector<std::string> got;
  for (const auto& f : sel) got.push_back(f.TableId + ":" + f.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"a:a1", "b:b1", "b:b2", "c:c1", "a:a2"}));
}

// Members missing from the request must stay out of the update map, or an edit of the name would
// overwrite the rest of the row.
TEST(UpdateMapsTest, EditRequestAndFieldChange) {
  auto only_name = json::parse(R"({"name":"x"})").get<DatasetEditReq>();
  EXPECT_FALSE(only_name.Query.has_value());
  EXPECT_EQ(only_name.Updates().dump(), R"({"name":"x"})");

  // A syncMode of 0 is present, so the request counts as touching the query, but 0 is not a mode
  // to store and adds nothing to the updates.
  auto zero_mode = json::parse(R"({"syncMode":0})").get<DatasetEditReq>();
  EXPECT_TRUE(zero_mode.Query.has_value());
  EXPECT_TRUE(zero_mode.Updates().empty());

  // The catalog is flattened to its ID. The config and datasetType are left out of this map
  // although they were sent. The text comparison also fixes the key order, which differs from the
  // request's.
  auto all = json::parse(R"({"order":2.5,"catalog":{"id":"c1"},"name":"n","syncMode":2,"dataSourceId":"s",
                             "style":{"a":1},"config":{"sql":"x"},"datasetType":"sql"})")
                 .get<DatasetEditReq>();
  EXPECT_EQ(all.Updates().dump(),
            R"({"catalog":"c1","order":2.5,"name":"n","syncMode":2,"dataSourceId":"s","style":{"a":1}})");

  // An explicit false is a change and is kept, while an absent checked gives an empty map. The
  // fieldId only says which field is meant, so it is not among the updates.
  auto unchecked = json::parse(R"({"fieldId":"f","checked":false})").get<FieldUpdateBasic>();
  EXPECT_EQ(unchecked.ToMap().dump(), R"({"checked":false})");
  EXPECT_TRUE(json::parse(R"({"fieldId":"f"})").get<FieldUpdateBasic>().ToMap().empty());
  auto typed = json::parse(R"({"fieldId":"f","biType":"INT","isMeasure":true})").get<FieldUpdateBasic>();
  EXPECT_EQ(typed.ToMap().dump(), R"({"isMeasure":true,"biType":"int"})");
}

TEST(RecordJsonTest, DatasetRoundTripAndOmittedKeys) {
  DatasetTable t;
  t.ID = "id1";
  t.Name = "ds";
  t.DatasetType = "table";
  t.ViewName = "Xyzabc";
  t.Config.Table = "orders";
  // Set so that the config comparisons below would fail if the restriction were ever written to
  // JSON or to the stored text.
  t.Config.Restrict.AllowedCols = {"never", "stored"};
  t.DataSourceID = "src";
  t.Mode = model::SYNC_Direct;
  json j = t;
  EXPECT_FALSE(j.contains("sql"));
  EXPECT_FALSE(j.contains("catalog"));
  EXPECT_FALSE(j.contains("order"));
  EXPECT_FALSE(j.contains("corrupt"));
  EXPECT_FALSE(j.contains("style"));
  EXPECT_EQ(j["config"], json::parse(R"({"table":"orders"})"));
  auto back = FromJson<DatasetTable>(j);
  ASSERT_TRUE(back.ok());
  // The restriction is gone after the round trip and the queries still match, so SameAs does not
  // take it into account.
  EXPECT_TRUE(back->Query().SameAs(t.Query()));
  EXPECT_EQ(back->Mode, model::SYNC_Direct);

  EXPECT_EQ(TableConfigToStored(t.Config), R"({"table":"orders"})");
  // Broken stored text is an error and does not turn into an empty config.
  EXPECT_FALSE(TableConfigFromStored("{not json").ok());
  EXPECT_FALSE(FromJson<DatasetTable>(json::parse(R"({"syncMode":7})")).ok());

  DatasetField f;
  f.BiType = model::FT_Int;
  json fj = f;
  EXPECT_EQ(fj["biType"], "int");
  EXPECT_FALSE(fj.contains("size"));
  EXPECT_FALSE(fj.contains("userColIdx"));
  EXPECT_FALSE(fj.contains("biTypeFmt"));
}

TEST(RecordJsonTest, UnsetTimesAreTheZeroTime) {
  // Set times are written in the local zone, so the zone is pinned to get a known offset. tzset
  // makes the C library take up the new value.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  DatasetTable t;
  // A default Time{} stands for unset and is written as year 1, not as 1970.
  json j = t;
  EXPECT_EQ(j["createdAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");
  t.CreatedAt = Time{} + std::chrono::seconds(1);  // a set time near the epoch stays itself
  EXPECT_EQ(json(t)["createdAt"], "1970-01-01T08:00:01+08:00");

  struct Row {
    const char* text;
    std::optional<Time> want;  // nullopt: refused
  };
  // The first three texts all read as Time{}, so the epoch itself cannot be told from an unset
  // time. The early and late dates need a clock coarser than nanoseconds, whose 64-bit count
  // reaches only about 292 years either side of 1970. Negative seconds lie before the epoch.
  const Row rows[] = {
      {"0001-01-01T00:00:00Z", Time{}},
      {"0001-01-01T08:00:00+08:00", Time{}},  // the zero time in another offset
      {"1970-01-01T08:00:00+08:00", Time{}},  // the epoch itself
      {"2024-05-06T07:08:09.5Z", Time{} + std::chrono::seconds(1714979289) + std::chrono::milliseconds(500)},
      // Every date the databases hold is an instant of its own, not wrapped.
      {"0001-01-02T00:00:00Z", Time{} + std::chrono::seconds(-62135510400LL)},
      {"9999-12-31T23:59:59Z", Time{} + std::chrono::seconds(253402300799LL)},
      {"2024-02-30T00:00:00Z", std::nullopt},  // no such day
      {"2024-05-06 07:08:09Z", std::nullopt},  // not RFC 3339
  };
  for (const auto& r : rows) {
    auto back = FromJson<DatasetTable>(json{{"createdAt", r.text}});
    ASSERT_EQ(back.ok(), r.want.has_value()) << r.text;
    if (r.want) {
      EXPECT_EQ(back->CreatedAt, *r.want) << r.text;
    }
  }
  // Environment changes last for the whole process, so the zone is put back for the tests that run
  // after this one.
  unsetenv("TZ");
  tzset();
}

// The JSON library starts its exception texts with "json.exception". A caller should see the
// record's message instead, and where the wording is not fixed, the row's text is empty and only
// that prefix is looked for.
TEST(RecordJsonTest, ReaderErrorsCarryTheRecordsOwnText) {
  struct Row {
    const char* body;
    const char* text;  // empty: only checked for the reader's prefix
  };
  const Row rows[] = {
      {R"({"syncMode": 7})", "invalid sync mode 7"},
      {R"({"syncMode": -1})", "invalid sync mode -1"},
      {R"({"name": 3})", ""},
      {R"({"config": {"table": []}})", ""},
  };
  for (const auto& r : rows) {
    auto t = FromJson<DatasetTable>(json::parse(r.body));
    ASSERT_FALSE(t.ok()) << r.body;
    if (*r.text) {
      EXPECT_EQ(t.error().Text(), r.text) << r.body;
    }
    EXPECT_EQ(t.error().Text().find("json.exception"), std::string::npos) << t.error().Text();
  }
  // An object is neither a name nor a number, so unlike an unknown type name it is refused and
  // does not become string.
  auto field = FromJson<DatasetField>(json::parse(R"({"biType": {}})"));
  ASSERT_FALSE(field.ok());
  EXPECT_EQ(field.error().Text().find("json.exception"), std::string::npos) << field.error().Text();
}

}  // namespace
}  // namespace ds::dataset
