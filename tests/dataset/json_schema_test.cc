// The dataset JSON schema: column kinds by BI type, key counting, and the JSON shape the platform's
// table components read (key order, omitted members, null lists).
#include "dataset/json_schema.h"

#include <gtest/gtest.h>

namespace ds::dataset {
namespace {

using nlohmann::ordered_json;

// An empty name falls back to the original one, so a case that gives none expects its title to
// equal its key. The price case passes 单价, which is why its title differs from its key.
DatasetField Field(const std::string& original, model::BIType type, const std::string& fmt = "",
                   bool calculated = false, const std::string& name = "") {
  DatasetField f;
  f.OriginalName = original;
  f.Name = name.empty() ? original : name;
  f.BiType = type;
  f.BiTypeFmt = fmt;
  f.Calculated = calculated;
  return f;
}

// The whole expected column is kept, not single members, so a member that ought to be left out is
// checked along with the values.
struct KindCase {
  const char* what;
  DatasetField field;
  ordered_json want;  // the whole column
};

// One field goes in per case and one column comes out. The members after descriptionType depend on
// the kind: numbers carry dbType, a time carries format and createForm, a bool displayForm, and
// text textContent with textType. Binary adds none of these and is disabled, hidden from both
// forms and left out of the list.
TEST(JsonSchemaTest, ColumnOfEachBIType) {
  const KindCase cases[] = {
      {"float", Field("price", model::FT_Float, "", false, "单价"),
       ordered_json::parse(R"({"fieldType":"inputNumber","type":"number","key":"price","title":"单价",
         "config":"数字","createShow":true,"editShow":true,"disabled":false,"need":false,"invalid":false,
         "canOrder":false,"listFields":true,"descriptionType":"tooltip","dbType":"Double"})")},
      {"int", Field("n", model::FT_Int),
       ordered_json::parse(R"({"fieldType":"inputNumber","type":"number","key":"n","title":"n",
         "config":"数字","createShow":true,"editShow":true,"disabled":false,"need":false,"invalid":false,
         "canOrder":false,"listFields":true,"descriptionType":"tooltip","dbType":"Int32"})")},
      {"day precision", Field("d", model::FT_Time, "precision:day"),
       ordered_json::parse(R"({"fieldType":"datePicker","type":"string","key":"d","title":"d",
         "config":"时间","createShow":true,"editShow":true,"disabled":false,"need":false,"invalid":false,
         "canOrder":false,"listFields":true,"descriptionType":"tooltip","format":"date",
         "createForm":"create"})")},
      {"binary", Field("raw", model::FT_Binary),
       ordered_json::parse(R"({"fieldType":"bytesArray","type":"string","key":"raw","title":"raw",
         "config":"字节数组","createShow":false,"editShow":false,"disabled":true,"need":false,
         "invalid":false,"canOrder":false,"listFields":false,"descriptionType":"tooltip"})")},
      {"bool", Field("ok", model::FT_Bool),
       ordered_json::parse(R"({"fieldType":"boolean","type":"boolean","key":"ok","title":"ok",
         "config":"布尔值","createShow":true,"editShow":true,"disabled":false,"need":false,
         "invalid":false,"canOrder":false,"listFields":true,"descriptionType":"tooltip",
         "displayForm":"checkBox"})")},
      {"location reads as text", Field("at", model::FT_Location),
       ordered_json::parse(R"({"fieldType":"input","type":"string","key":"at","title":"at",
         "config":"文本","createShow":true,"editShow":true,"disabled":false,"need":false,"invalid":false,
         "canOrder":false,"listFields":true,"descriptionType":"tooltip","textContent":"text",
         "textType":"input"})")},
  };
  for (const auto& c : cases) {
    auto cols = DatasetFields2ExtCols({c.field});
    // Fatal on purpose, since cols[0] is read right after and would be out of bounds on an empty
    // result.
    ASSERT_EQ(cols.size(), 1u);
    // Compared as text: the key order is part of the answer.
    EXPECT_EQ(ToJson(cols[0]).dump(), c.want.dump()) << c.what;
  }
}

// Only day precision shortens the format to date. Millisecond precision and an empty format both
// give datetime, so a field saved without a precision still gets a usable picker.
TEST(JsonSchemaTest, TimeFormatFollowsThePrecision) {
  for (const auto& [fmt, want] : {std::pair{"precision:day", "date"}, std::pair{"precision:ms", "datetime"},
                                  std::pair{"", "datetime"}}) {
    auto cols = DatasetFields2ExtCols({Field("t", model::FT_Time, fmt)});
    EXPECT_EQ(cols[0].Format, want) << fmt;
    EXPECT_EQ(cols[0].CreateForm, "create") << fmt;
  }
}

TEST(JsonSchemaTest, RepeatedKeysAreNumbered) {
  // Returns the keys in column order, which is also field order, so the expected lists below read
  // like the inputs.
  auto keys = [](const std::vector<DatasetField>& fields) {
    std::vector<std::string> out;
    for (const auto& c : DatasetFields2ExtCols(fields)) out.push_back(c.Key);
    return out;
  };
  // The first use keeps the plain key and the n-th gets the suffix _n, so counting starts at 2: a,
  // a_2, a_3.
  EXPECT_EQ(keys({Field("a", model::FT_Int), Field("a", model::FT_Int), Field("a", model::FT_Int)}),
            (std::vector<std::string>{"a", "a_2", "a_3"}));
  // A computed field is keyed by its display name, whatever its expression.
  EXPECT_EQ(keys({Field("[f1] * 2", model::FT_Float, "", true, "total"), Field("total", model::FT_Int)}),
            (std::vector<std::string>{"total", "total_2"}));
  // The numbered key counts as used: a later repeat of the base takes it again.
  EXPECT_EQ(keys({Field("a_2", model::FT_Int), Field("a", model::FT_Int), Field("a", model::FT_Int)}),
            (std::vector<std::string>{"a_2", "a", "a_2"}));
}

TEST(JsonSchemaTest, SchemaLists) {
  // The kinds differ so that the later checks can tell the columns apart. The third field repeats
  // a and is numbered a_2, which collides with the first field's own key.
  auto cols = DatasetFields2ExtCols(
      {Field("a_2", model::FT_Int), Field("a", model::FT_String), Field("a", model::FT_Binary)});
  ordered_json j = ToJson(NewExtSchema(cols));
  std::vector<std::string> order;
  // An ordered_json walks its members in insertion order, so this loop sees the order in which
  // they were written out.
  for (const auto& [k, v] : j.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"key", "name", "form", "listFields", "required", "title", "type",
                                             "properties"}));
  EXPECT_EQ(j["key"], "modelProperties");
  EXPECT_EQ(j["name"], "modelProperties");
  EXPECT_EQ(j["title"], "模型属性");
  EXPECT_EQ(j["type"], "object");
  // The form has one entry per column, so the colliding key appears twice here, while the
  // properties object below can hold it only once.
  EXPECT_EQ(j["form"], ordered_json::parse(R"(["a_2","a","a_2"])"));
  // The binary column is in the form but not listed.
  EXPECT_EQ(j["listFields"], ordered_json::parse(R"(["a_2","a"])"));
  EXPECT_EQ(j["required"], ordered_json::array());
  // Three columns with two distinct keys leave two properties. The size is asserted first because
  // begin() is dereferenced next.
  ASSERT_EQ(j["properties"].size(), 2u);
  // The third column replaced the first under a_2, in the first one's place.
  EXPECT_EQ(j["properties"].begin().key(), "a_2");
  // This label belongs to the binary kind, so finding it under a_2 shows that the third column's
  // content won over the first one's.
  EXPECT_EQ(j["properties"]["a_2"]["config"], "字节数组");

  // The shorter form has three members, and its properties must match the platform's, including
  // the replaced a_2.
  ordered_json standard = StandardJson(NewExtSchema(cols));
  EXPECT_EQ(standard.size(), 3u);
  EXPECT_EQ(standard["properties"], j["properties"]);
}

// The standard form: a JSON Schema of one row, the value types as rows hold them, the rest unchanged.
TEST(JsonSchemaTest, StandardFormIsAJsonSchemaOfARow) {
  // Two time fields are used, one with day precision and one without, because the platform shape
  // tells them apart and the standard form must not.
  const ExtSchema schema = NewExtSchema(DatasetFields2ExtCols(
      {Field("n", model::FT_Int), Field("x", model::FT_Float), Field("b", model::FT_Bool),
       Field("d", model::FT_Time, "precision:day"), Field("t", model::FT_Time), Field("s", model::FT_String),
       Field("raw", model::FT_Binary)}));
  const ordered_json j = StandardJsonSchema(schema);
  EXPECT_EQ(j.begin().key(), "$schema");
  EXPECT_EQ(j["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(j["type"], "object");
  // Int narrows from the platform's number to integer, and d expects date-time although its column
  // format is date: the schema describes the stored value, not how the picker shows it.
  const struct {
    const char* key;
    const char* type;
    const char* format;  // nullptr: none
  } want[] = {{"n", "integer", nullptr},    {"x", "number", nullptr},     {"b", "boolean", nullptr},
              {"d", "string", "date-time"}, {"t", "string", "date-time"}, {"s", "string", nullptr},
              {"raw", "string", nullptr}};
  for (const auto& w : want) {
    const ordered_json& p = j["properties"][w.key];
    // Listing null beside the value type lets a row with an empty cell still match the schema.
    EXPECT_EQ(p["type"], ordered_json::array({w.type, "null"})) << w.key;
    if (w.format) {
      EXPECT_EQ(p["format"], w.format) << w.key;
    } else {
      // The object is const here, and reading a missing key through the const operator[] is
      // undefined, so absence is tested with contains.
      EXPECT_FALSE(p.contains("format")) << w.key;
    }
    EXPECT_EQ(p["key"], w.key);  // the column's own settings stay
  }
  // The whole schema keeps the platform's shape.
  EXPECT_EQ(ToJson(schema)["properties"]["n"]["type"], "number");
  // Rendering the same schema object again shows that the integer and date-time rewrites stay in
  // the standard output and do not reach the platform shape.
  EXPECT_EQ(ToJson(schema)["properties"]["d"]["format"], "date");
}

// With no columns the two key lists are null, yet required stays an empty array and properties an
// empty object. Readers of this JSON have to accept both spellings of nothing.
TEST(JsonSchemaTest, EmptyDataset) {
  EXPECT_EQ(
      ToJson(NewExtSchema({})).dump(),
      R"({"key":"modelProperties","name":"modelProperties","form":null,"listFields":null,"required":[],)"
      R"("title":"模型属性","type":"object","properties":{}})");
  // Only binary columns: listed nothing, so listFields is null while form is not.
  ordered_json j = ToJson(NewExtSchema(DatasetFields2ExtCols({Field("raw", model::FT_Binary)})));
  EXPECT_TRUE(j["listFields"].is_null());
  EXPECT_EQ(j["form"], ordered_json::parse(R"(["raw"])"));
}

// These kinds are looked up by their config label, not by a BI type. An unknown label gives an
// empty field type and no error, so a caller has to check for that itself.
TEST(JsonSchemaTest, KindsOutsideTheDatasetOnes) {
  EXPECT_EQ(ColTypeOf("附件组").field_type, "upload-multiple");
  EXPECT_EQ(ColTypeOf("附件组").type, "array");
  EXPECT_EQ(ColTypeOf("定位").type, "object");
  EXPECT_EQ(ColTypeOf("unknown").field_type, "");
  // The base config turns on the three show flags and leaves the kind-specific members empty for
  // this label.
  ExtColConfig c = NewBaseConfigOfType("链接");
  EXPECT_EQ(c.FieldType, "link");
  EXPECT_TRUE(c.CreateShow && c.EditShow && c.ListFields);
  EXPECT_TRUE(c.DbType.empty() && c.TextContent.empty() && c.Format.empty());
}

}  // namespace
}  // namespace ds::dataset
