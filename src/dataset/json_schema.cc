/*
 * Maps dataset fields to column configurations and renders these as JSON, either in the form the
 * components read or as a JSON Schema. Fields pass through DatasetFields2ExtCols and NewExtSchema;
 * ToJson and StandardJsonSchema then both build on StandardJson and add their own parts. Where
 * schema order matters, SortFieldsForSchema comes first, since repeated keys are numbered in the
 * order given. The output relies on ordered_json keeping keys in insertion order. The kind table
 * is constant, and the functions otherwise work on their arguments.
 */
#include "dataset/json_schema.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace ds::dataset {
namespace {

using nlohmann::ordered_json;

struct KindRow {
  std::string_view name;
  ColTypeInfo info;
};

// ColTypeOf searches this table from the top. The size is written out: a new row needs it raised,
// or the code does not compile. The views point at string literals, so a returned ColTypeInfo
// stays valid.
constexpr std::array<KindRow, 14> kKinds = {{
    {coltype::kText, {"input", "string"}},
    {coltype::kNumber, {"inputNumber", "number"}},
    {coltype::kBool, {"boolean", "boolean"}},
    {coltype::kTime, {"datePicker", "string"}},
    {coltype::kBytes, {"bytesArray", "string"}},
    {"时间2", {"timePicker", "string"}},
    {"日期范围", {"dateRange", "string"}},
    {"区域", {"area", "string"}},
    {"链接", {"link", "string"}},
    {"定位", {"map", "object"}},
    {"用户", {"user", "object"}},
    {"附件", {"attachment", "object"}},
    {"选择器", {"select", "array"}},
    {"附件组", {"upload-multiple", "array"}},
}};

void SetText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void SetFlag(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void SetCount(ordered_json& j, const char* key, uint64_t v) {
  if (v != 0) j[key] = v;
}
// Unlike SetCount, this writes a zero: a Max of 0 is a real limit, and only an absent value is
// left out.
void SetNumber(ordered_json& j, const char* key, const std::optional<double>& v) {
  if (v) j[key] = *v;
}
// Going through text turns the json type with sorted keys into ordered_json. dump() throws on text
// that is not valid UTF-8.
void SetAny(ordered_json& j, const char* key, const nlohmann::json& v) {
  if (!v.is_null()) j[key] = ordered_json::parse(v.dump());
}

// The key of a field before repeated keys are counted.
const std::string& BaseKey(const DatasetField& f) {
  return f.Calculated ? f.Name : f.OriginalName;
}

std::string_view KindOfBIType(model::BIType t) {
  switch (t) {
    case model::FT_Time:
      return coltype::kTime;
    case model::FT_Int:
    case model::FT_Float:
      return coltype::kNumber;
    case model::FT_Bool:
      return coltype::kBool;
    case model::FT_Binary:
      return coltype::kBytes;
    default:
      return coltype::kText;
  }
}

}  // namespace

ColTypeInfo ColTypeOf(std::string_view col_type) {
  for (const auto& k : kKinds)
    if (k.name == col_type) return k.info;
  return {};
}

ordered_json ToJson(const ExtColConfig& c) {
  ordered_json j = ordered_json::object();
  j["fieldType"] = c.FieldType;
  j["type"] = c.Type;
  j["key"] = c.Key;
  j["title"] = c.Title;
  j["config"] = c.Config;
  j["createShow"] = c.CreateShow;
  j["editShow"] = c.EditShow;
  j["disabled"] = c.Disabled;
  j["need"] = c.Need;
  SetFlag(j, "unique", c.Unique);
  j["invalid"] = c.Invalid;
  SetText(j, "pattern", c.Pattern);
  j["canOrder"] = c.CanOrder;
  j["listFields"] = c.ListFields;
  SetFlag(j, "editableFields", c.EditableFields);
  SetFlag(j, "batchChangeFields", c.BatchChangeFields);
  SetFlag(j, "filterFields", c.FilterFields);
  SetFlag(j, "tableFixed", c.TableFixed);
  SetText(j, "widthInForm", c.WidthInForm);
  SetText(j, "description", c.Description);
  SetText(j, "placeholder", c.Placeholder);
  j["descriptionType"] = c.DescriptionType;
  SetText(j, "textContent", c.TextContent);
  SetText(j, "textType", c.TextType);
  SetText(j, "filterType", c.FilterType);
  SetCount(j, "minLength", c.MinLength);
  SetCount(j, "maxLength", c.MaxLength);
  SetText(j, "dbType", c.DbType);
  SetCount(j, "decimal", c.Decimal);
  SetText(j, "unit", c.Unit);
  SetNumber(j, "max", c.Max);
  SetNumber(j, "maximum", c.Maximum);
  SetNumber(j, "min", c.Min);
  SetNumber(j, "minimum", c.Minimum);
  SetText(j, "displayForm", c.DisplayForm);
  SetText(j, "timeFormat", c.TimeFormat);
  SetText(j, "format", c.Format);
  SetText(j, "dateType", c.DateType);
  SetAny(j, "enum", c.Enum);
  SetAny(j, "enum_title1", c.EnumTitle1);
  SetText(j, "dataType", c.DataType);
  SetText(j, "selectFace", c.SelectFace);
  SetText(j, "selectType", c.SelectType);
  SetCount(j, "minItems", c.MinItems);
  SetCount(j, "maxItems", c.MaxItems);
  SetAny(j, "items", c.Items);
  SetText(j, "createForm", c.CreateForm);
  SetText(j, "numRange", c.NumRange);
  SetAny(j, "defaultVal", c.DefaultVal);
  SetFlag(j, "metricStore", c.MetricStore);
  return j;
}

// Key and Title are left for the caller to fill. A text that is no kind still gets the common
// defaults, with FieldType and Type empty.
ExtColConfig NewBaseConfigOfType(std::string_view col_type) {
  const ColTypeInfo info = ColTypeOf(col_type);
  ExtColConfig c;
  c.FieldType = std::string(info.field_type);
  c.Type = std::string(info.type);
  c.Config = std::string(col_type);
  c.CreateShow = true;
  c.EditShow = true;
  c.ListFields = true;
  c.DescriptionType = "tooltip";
  if (col_type == coltype::kNumber) {
    c.DbType = "Int32";
  } else if (col_type == coltype::kText) {
    c.TextContent = "text";
    c.TextType = "input";
  } else if (col_type == coltype::kTime) {
    c.Format = "date";
    c.CreateForm = "create";
  } else if (col_type == coltype::kBool) {
    c.DisplayForm = "checkBox";
  } else if (col_type == coltype::kBytes) {
    // Raw bytes can be neither shown nor typed into a form.
    c.Disabled = true;
    c.CreateShow = false;
    c.EditShow = false;
    c.ListFields = false;
  }
  return c;
}

std::vector<ExtColConfig> DatasetFields2ExtCols(const std::vector<DatasetField>& fields) {
  std::vector<ExtColConfig> out;
  out.reserve(fields.size());
  // Holds the last number given out per key: three fields keyed price get price, price_2 and
  // price_3.
  std::unordered_map<std::string, int64_t> counts;
  for (const auto& f : fields) {
    ExtColConfig c = NewBaseConfigOfType(KindOfBIType(f.BiType));
    // The number kind starts as Int32, which stays for integer fields. Floats need the override,
    // or StandardJsonSchema would declare them "integer".
    if (f.BiType == model::FT_Float) c.DbType = "Double";
    // The kind's default is "date"; it becomes "datetime" unless the format text contains
    // "precision:day".
    if (f.BiType == model::FT_Time)
      c.Format = f.BiTypeFmt.find("precision:day") != std::string::npos ? "date" : "datetime";
    c.Title = f.Name;
    const std::string& base = BaseKey(f);
    auto it = counts.find(base);
    if (it == counts.end()) {
      c.Key = base;
      counts[base] = 1;
    } else {
      // The iterator must not be used after the insertion below, which may rehash the map and
      // invalidate it.
      it->second += 1;
      c.Key = base + "_" + std::to_string(it->second);
      // The numbered key now exists too: a field that is literally named so gets a number of its own.
      counts[c.Key] = 1;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// With pairs of UserColIdx and ColIndex, (1,5), (0,9), (1,2) becomes (0,9), (1,2), (1,5). Fields
// equal in both keep their order, so repeated keys get the same numbers for the same input.
void SortFieldsForSchema(std::vector<DatasetField>& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const DatasetField& a, const DatasetField& b) {
    return a.UserColIdx != b.UserColIdx ? a.UserColIdx < b.UserColIdx : a.ColIndex < b.ColIndex;
  });
}

ExtSchema NewExtSchema(const std::vector<ExtColConfig>& cols) {
  ExtSchema s;
  for (const auto& c : cols) {
    auto same = std::find_if(s.Properties.begin(), s.Properties.end(),
                             [&](const ExtColConfig& p) { return p.Key == c.Key; });
    if (same != s.Properties.end()) {
      *same = c;
    } else {
      s.Properties.push_back(c);
    }
    // These lists grow per column, not per key: a repeated key is added again, and an entry made
    // by an earlier column stays after its properties are replaced.
    s.Form.push_back(c.Key);
    if (c.ListFields) s.ListFields.push_back(c.Key);
    if (c.Need) s.Required.push_back(c.Key);
  }
  return s;
}

ordered_json StandardJson(const ExtSchema& s) {
  ordered_json j = ordered_json::object();
  j["title"] = s.Title;
  j["type"] = s.Type;
  ordered_json props = ordered_json::object();
  for (const auto& c : s.Properties) props[c.Key] = ToJson(c);
  j["properties"] = std::move(props);
  return j;
}

ordered_json StandardJsonSchema(const ExtSchema& s) {
  ordered_json j = ordered_json::object();
  j["$schema"] = "http://json-schema.org/draft-07/schema#";
  ordered_json standard = StandardJson(s);
  // "$schema" is already in place and so leads the output. standard is a local value not read
  // again, so its members can be moved out.
  for (auto& [k, v] : standard.items()) j[k] = std::move(v);
  for (const auto& c : s.Properties) {
    ordered_json& p = j["properties"][c.Key];
    if (c.Type.empty()) continue;  // a kind without a value type: anything goes
    std::string type = c.Type;
    // Int32 ends as ["integer", "null"] and Double as ["number", "null"]. The change is made on a
    // copy, so the column configuration itself keeps "number".
    if (c.Config == coltype::kNumber && (c.DbType == "Int32" || c.DbType == "Int64")) type = "integer";
    // Rows carry every time as an RFC 3339 date and time; "date" and "datetime" only choose the display.
    if (c.Config == coltype::kTime) p["format"] = "date-time";
    p["type"] = ordered_json::array({type, "null"});
  }
  return j;
}

ordered_json ToJson(const ExtSchema& s) {
  // An empty vector converted directly would give [], so null needs its own branch.
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? ordered_json() : ordered_json(v); };
  ordered_json j = ordered_json::object();
  j["key"] = s.Key;
  j["name"] = s.Name;
  j["form"] = list(s.Form);
  j["listFields"] = list(s.ListFields);
  j["required"] = ordered_json(s.Required);  // [] when empty
  ordered_json standard = StandardJson(s);
  for (auto& [k, v] : standard.items()) j[k] = std::move(v);
  return j;
}

}  // namespace ds::dataset
