// The value-conversion map, row reading, the JSON rows and the title tables of the field namers.
#include "provider/cells.h"

#include <gtest/gtest.h>

#include "provider/namer.h"

namespace {

using ds::provider::ConvertCell;
using nlohmann::json;
namespace sqldb = ds::sqldb;

// Checks how database cells become JSON values and how column names become titles. Cells are
// converted by a numeric type code, first one at a time, then as rows and as JSON text; titles
// come from built-in tables or from a table schema served by a fake platform. The two halves share
// no state, and both are tested on failing input as well: a bad cell gives an error, while an
// unreadable schema leaves the column names as they are.
sqldb::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days(year{y} / mo / d) + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

struct CellCase {
  const char* name;
  int code;
  sqldb::Value cell;
  json want;  // discarded: the cell cannot be read
};

// GoogleTest finds this overload by argument lookup and prints the case name; without it a failing
// case would be shown in a generic form.
void PrintTo(const CellCase& c, std::ostream* os) {
  *os << c.name;
}

class ConvertCellTest : public ::testing::TestWithParam<CellCase> {};

TEST_P(ConvertCellTest, ReadsTheCellAsItsCodePrescribes) {
  const CellCase& c = GetParam();
  auto got = ConvertCell(c.code, c.cell);
  // A discarded value marks the failing cases because null is a legitimate result, as \"text
  // null\" shows.
  if (c.want.is_discarded()) {
    // The message is evaluated only when the expectation fails, that is when a value exists, so
    // dereferencing got is valid there.
    EXPECT_FALSE(got.ok()) << got->dump();
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

const json kFails = json::value_t::discarded;

// Null has two outcomes: codes 0 to 4 give JSON null, while 5, 6 and -1 give an empty string.
// Conversions must be exact: the text \"12\" reads as an integer but 1.5 doesn't, and 0 reads as a
// bool but 7 doesn't.
INSTANTIATE_TEST_SUITE_P(
    Map, ConvertCellTest,
    ::testing::Values(
        CellCase{"text", 0, std::string("abc"), "abc"}, CellCase{"text null", 0, std::monostate{}, nullptr},
        CellCase{"text from int", 0, std::int64_t{7}, "7"},
        CellCase{"time", 1, At(2024, 5, 1, 10, 2, 3, 500000), "2024-05-01T10:02:03.5Z"},
        CellCase{"time null", 1, std::monostate{}, nullptr},
        CellCase{"time from sqlite text", 1, std::string("2024-05-01 00:00:30"), "2024-05-01T00:00:30Z"},
        CellCase{"time from garbage", 1, std::string("yesterday"), kFails},
        CellCase{"int", 2, std::int64_t{-42}, -42}, CellCase{"int null", 2, std::monostate{}, nullptr},
        CellCase{"int from decimal text", 2, std::string("12"), 12},
        CellCase{"int from fraction", 2, 1.5, kFails}, CellCase{"float", 3, 2.5, 2.5},
        CellCase{"float from exact decimal text", 3, std::string("10.25"), 10.25},
        CellCase{"float null", 3, std::monostate{}, nullptr}, CellCase{"bool", 4, true, true},
        CellCase{"bool from tinyint", 4, std::int64_t{0}, false},
        CellCase{"bool from 7", 4, std::int64_t{7}, kFails},
        CellCase{"bool null", 4, std::monostate{}, nullptr},
        CellCase{"binary bytes", 6, sqldb::Bytes{'h', 'i'}, "hi"},
        CellCase{"binary null reads empty", 6, std::monostate{}, ""},
        CellCase{"location null reads empty", 5, std::monostate{}, ""},
        CellCase{"untyped column", -1, std::int64_t{3}, "3"},
        CellCase{"untyped null", -1, std::monostate{}, ""}));

TEST(ExtractData1, KeepsTheRowsReadBeforeABadCell) {
  const std::vector<std::vector<sqldb::Value>> rows = {{std::int64_t{1}, std::string("a")},
                                                       {std::int64_t{2}, std::string("b")},
                                                       {std::string("x"), std::string("c")}};
  ds::provider::Rows out;
  // Code 2 reads the first column as an integer and code 0 the second as text. The third row fails
  // on \"x\", and since the rows go to an output parameter, the two before it survive the error.
  auto st = ds::provider::ExtractData1({2, 0}, rows, out);
  EXPECT_FALSE(st.ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], (ds::provider::Row{2, "b"}));
}

TEST(Extract2JSONFrom2D1, WritesObjectsKeyedByColumnName) {
  std::size_t n = 0;
  // Columns keep the order given, where a default nlohmann::json object would sort \"at\" before
  // \"id\". The quote inside the third name must be escaped in the key, and 120000 microseconds
  // are written as .12.
  auto text = ds::provider::Extract2JSONFrom2D1(
      {"id", "at", "note\""}, {2, 1, 0},
      {{std::int64_t{1}, At(2024, 1, 2, 3, 4, 5, 120000), std::monostate{}}}, &n);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"id":1,"at":"2024-01-02T03:04:05.12Z","note\"":null}])");
  EXPECT_EQ(n, 1u);
  // One unreadable cell fails the whole call, unlike ExtractData1, which also hands back the rows
  // before it.
  auto bad = ds::provider::Extract2JSONFrom2D1({"id"}, {2}, {{std::string("x")}}, &n);
  EXPECT_FALSE(bad.ok());
}

TEST(SampleOf, IsTheClockTimeOfATimeValueOnly) {
  auto s = ds::provider::SampleOf(At(2024, 5, 1, 0, 0, 30));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, 30);
  // Text that looks like a date gives no sample; only a cell holding a time value does.
  EXPECT_FALSE(ds::provider::SampleOf(std::string("2024-05-01")));
  EXPECT_FALSE(ds::provider::SampleOf(std::monostate{}));
}

TEST(TitleTables, BuiltinTablesHaveTheirTitles) {
  struct Case {
    const char* table;
    std::size_t size;
    const char* column;
    const char* title;
  };
  for (const Case& c :
       {Case{"warning", 26, "level", "级别"}, Case{"log", 29, "eventHandler", "事件handle的ID"},
        Case{"user", 5, "name", "用户名称"}, Case{"role", 5, "description", "角色描述"},
        Case{"user_role", 3, "roleId", "角色唯一标识"}}) {
    const auto* t = ds::provider::BuiltinTitleTable(c.table);
    ASSERT_NE(t, nullptr) << c.table;
    // The size catches added or lost columns, and one title per table stands in for the rest.
    EXPECT_EQ(t->size(), c.size) << c.table;
    EXPECT_EQ(t->at(c.column), c.title) << c.table;
  }
  EXPECT_EQ(ds::provider::BuiltinTitleTable("device"), nullptr);
}

TEST(NewInteralApiNamer, NamesBuiltinColumnsAndKeepsOthers) {
  ds::dataset::BuiltinConfig cfg;
  cfg.TableType = "builtin";
  cfg.Identifier = "warning";
  // The platform pointer is null on purpose: titles of built-in tables must not need a platform.
  auto namer = ds::provider::NewInteralApiNamer(nullptr, "p1", cfg);
  EXPECT_EQ(namer->FiledName("level"), "级别");
  EXPECT_EQ(namer->FiledName("not_there"), "not_there");
  cfg.Identifier = "device";
  // The name is outside the built-in tables, so even a column that \"warning\" has a title for
  // keeps its name.
  EXPECT_EQ(ds::provider::NewInteralApiNamer(nullptr, "p1", cfg)->FiledName("level"), "level");
  // A user table whose schema cannot be read (no platform here) keeps every name.
  cfg.TableType = "user";
  EXPECT_EQ(ds::provider::NewInteralApiNamer(nullptr, "p1", cfg)->FiledName("id"), "id");
  EXPECT_EQ(ds::provider::NewInteralApiNamer(nullptr, "p1", std::nullopt)->FiledName("level"), "level");
}

// A platform that knows one table schema.
class SchemaPlatform : public ds::platform::PlatformClient {
 public:
  explicit SchemaPlatform(json schema) : schema_(std::move(schema)) {}
  ds::Result<json> QueryProject() override { return json::array(); }
  ds::Result<json> QueryProjectAvailable() override { return json::array(); }
  ds::Result<json> QuerySetting(const std::string&) override { return json::array(); }
  // Answers for table pumps of project p1 alone; other pairs get an error, which the tests use as
  // the unreadable schema.
  ds::Result<json> GetTableSchema(const std::string& project, const std::string& table) override {
    if (project != "p1" || table != "pumps") return ds::Error::Plain("table not found");
    return schema_;
  }
  ds::Status CreateLog(const std::string&, const json&) override { return ds::Ok(); }
  ds::Result<json> GetRecord(const std::string&, const std::string&, const std::string&) override {
    return json();
  }
  ds::Result<json> GetSystemVariable(const std::string&, const std::string&) override { return json(); }

 private:
  json schema_;
};

TEST(ExtNameMap, TitlesFromTheSchemaOverTheDefaults) {
  // The property names a to d are deliberately unlike the columns: the title must be filed under
  // the inner \"key\", so \"a\" gives speed.
  json props = json::object();
  props["a"] = {{"key", "speed"}, {"title", "转速"}};
  props["b"] = {{"key", "name"}, {"title", "泵名"}};
  props["c"] = {{"key", "blank"}, {"title", ""}};
  props["d"] = {{"title", "no key"}};
  json schema = json::object();
  schema["schema"]["properties"] = props;
  SchemaPlatform api(schema);
  auto names = ds::provider::ExtNameMap(api, "p1", "pumps");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->at("speed"), "转速");
  EXPECT_EQ(names->at("name"), "泵名");    // overrides the default "名称"
  EXPECT_EQ(names->at("online"), "在线");  // a default
  EXPECT_EQ(names->count("blank"), 0u);
  // Property \"speed\" adds a name, \"name\" replaces a default and \"blank\" adds nothing, so the
  // total shows that the defaults were merged and not replaced.
  EXPECT_EQ(names->size(), 8u);
  EXPECT_FALSE(ds::provider::ExtNameMap(api, "p1", "valves").ok());

  ds::dataset::BuiltinConfig cfg;
  cfg.TableType = "user";
  cfg.Identifier = "pumps";
  EXPECT_EQ(ds::provider::NewInteralApiNamer(&api, "p1", cfg)->FiledName("speed"), "转速");
  cfg.Identifier = "valves";  // unreadable: every name stays
  // The result is \"name\" and not the default title \"名称\": when the schema can't be read, the
  // defaults aren't applied either.
  EXPECT_EQ(ds::provider::NewInteralApiNamer(&api, "p1", cfg)->FiledName("name"), "name");
}

}  // namespace
