// The table JSON schema of a dataset: the column kinds (`ColType`) the platform's generic table and
// form components know, one column configuration (`ExtColConfig`) per dataset field with display
// defaults from its BI type, and the whole schema (`ExtSchema`). The same column keys address the
// dataset's columns in table-style queries. Plain values and pure functions; thread-safe.
//
//   auto cols = dataset::DatasetFields2ExtCols(fields);   // fields in schema order
//   nlohmann::ordered_json j = dataset::ToJson(dataset::NewExtSchema(cols));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/records.h"

namespace ds::dataset {

// The Chinese kind names; the first five are those dataset columns use.
namespace coltype {
inline constexpr char kText[] = "文本";
inline constexpr char kNumber[] = "数字";
inline constexpr char kBool[] = "布尔值";
inline constexpr char kTime[] = "时间";
inline constexpr char kBytes[] = "字节数组";
}  // namespace coltype

// The component name (`fieldType`) and JSON value type (`type`) of a kind; both empty for a text
// that is no kind.
struct ColTypeInfo {
  std::string_view field_type;
  std::string_view type;
};
ColTypeInfo ColTypeOf(std::string_view col_type);

// One column. Members written "when set" in JSON are left out when empty, false, zero or absent.
struct ExtColConfig {
  std::string FieldType;
  std::string Type;
  std::string Key;
  std::string Title;
  std::string Config;  // the ColType
  bool CreateShow = false;
  bool EditShow = false;
  bool Disabled = false;
  bool Need = false;
  bool Unique = false;  // when set
  bool Invalid = false;
  std::string Pattern;  // when set
  bool CanOrder = false;
  bool ListFields = false;
  bool EditableFields = false;     // when set
  bool BatchChangeFields = false;  // when set
  bool FilterFields = false;       // when set
  bool TableFixed = false;         // when set
  std::string WidthInForm;         // when set
  std::string Description;         // when set
  std::string Placeholder;         // when set
  std::string DescriptionType;
  std::string TextContent;                           // when set
  std::string TextType;                              // when set
  std::string FilterType;                            // when set
  uint64_t MinLength = 0;                            // when set
  uint64_t MaxLength = 0;                            // when set
  std::string DbType;                                // when set
  uint64_t Decimal = 0;                              // when set
  std::string Unit;                                  // when set
  std::optional<double> Max, Maximum, Min, Minimum;  // when set
  std::string DisplayForm;                           // when set
  std::string TimeFormat;                            // when set
  std::string Format;                                // when set
  std::string DateType;                              // when set
  nlohmann::json Enum;                               // when set (null: absent)
  nlohmann::json EnumTitle1;                         // "enum_title1", when set
  std::string DataType;                              // when set
  std::string SelectFace;                            // when set
  std::string SelectType;                            // when set
  uint64_t MinItems = 0;                             // when set
  uint64_t MaxItems = 0;                             // when set
  nlohmann::json Items;                              // when set
  std::string CreateForm;                            // when set
  std::string NumRange;                              // when set
  nlohmann::json DefaultVal;                         // when set
  bool MetricStore = false;                          // when set
};

// The JSON object, keys in the order the components read them.
nlohmann::ordered_json ToJson(const ExtColConfig& c);

// `NewBaseConfigOfType`: the defaults of a kind (shown in forms and lists, tooltip descriptions) with
// the kind's own additions (numbers stored as Int32, text inputs, date pickers, check boxes, bytes
// read-only and hidden).
ExtColConfig NewBaseConfigOfType(std::string_view col_type);

// `datasetFields2ExtCols`: one column per field, in the order of the fields. A computed field is keyed
// by its display name, any other by its original name; a key seen before gets "_2", "_3", … .
std::vector<ExtColConfig> DatasetFields2ExtCols(const std::vector<DatasetField>& fields);

// Orders fields as the schema lists them: by userColIdx, then colIndex (stable).
void SortFieldsForSchema(std::vector<DatasetField>& fields);

// The whole schema of a dataset. `Properties` keeps one column per key (a later column with a
// repeated key replaces the earlier one in place); `Form` and `ListFields` keep every column's key.
struct ExtSchema {
  std::string Key = "modelProperties";
  std::string Name = "modelProperties";
  std::vector<std::string> Form;
  std::vector<std::string> ListFields;
  std::vector<std::string> Required;
  // The standard part (`ExtJSONSchema`).
  std::string Title = "模型属性";
  std::string Type = "object";
  std::vector<ExtColConfig> Properties;
};

ExtSchema NewExtSchema(const std::vector<ExtColConfig>& cols);
// {"title", "type", "properties"}: the part embedded in the whole schema.
nlohmann::ordered_json StandardJson(const ExtSchema& s);
// The "standard" form: a JSON Schema (draft-07) of one row of the dataset's table queries. It is
// StandardJson with "$schema" first and, in each column, the value type a row holds: null allowed
// (any column of a query can be NULL), whole numbers as "integer" and times as "date-time" texts.
// The column's other settings stay; validators ignore the keywords they do not know.
nlohmann::ordered_json StandardJsonSchema(const ExtSchema& s);
// {"key", "name", "form", "listFields", "required", "title", "type", "properties"}; "form" and
// "listFields" are null when empty, "required" is always a list.
nlohmann::ordered_json ToJson(const ExtSchema& s);

}  // namespace ds::dataset
