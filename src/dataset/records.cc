/*
 * Generates ids and view names for dataset records, applies their rules before storage, compares
 * query tasks and converts the records to and from JSON. Readers leave a member at its current
 * value when its key is absent or null, and raise an nlohmann exception on a value that does not
 * convert; FromJson turns that exception into an Error. Derived records write and read their base
 * parts into the same flat JSON object. The stored text of a TableConfig is its JSON form, so a
 * change to that form also affects rows already stored.
 */
#include "dataset/records.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "common/json_text.h"
#include "dataset/json_util.h"

namespace ds::dataset {
namespace {

using nlohmann::json;

// One engine per thread, seeded on that thread's first use, so NewUuid and RandomViewName need no
// lock.
std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

void PutTime(json& j, const char* key, Time t) {
  j[key] = FormatRecordTime(t);
}
void GetTime(const json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = ParseRecordTime(it->get<std::string>());
  // Thrown as an nlohmann exception type so that the catch in FromJson handles it like any other
  // conversion error.
  if (!t) throw json::other_error::create(501, "invalid time: " + it->get<std::string>(), &j);
  out = *t;
}

void PutHeader(json& j, const MyModel& m) {
  j["id"] = m.ID;
  PutTime(j, "createdAt", m.CreatedAt);
  PutTime(j, "updatedAt", m.UpdatedAt);
}
void GetHeader(const json& j, MyModel& m) {
  GetIf(j, "id", m.ID);
  GetTime(j, "createdAt", m.CreatedAt);
  GetTime(j, "updatedAt", m.UpdatedAt);
}

// The catalog is written when either its id or its name is set. Order is optional, so a position
// of 0 is still written.
void PutGroup(json& j, const GroupConfig& g) {
  if (!g.Catalog.empty()) j["catalog"] = g.Catalog;
  if (g.Order) j["order"] = *g.Order;
}
void GetGroup(const json& j, GroupConfig& g) {
  GetIf(j, "catalog", g.Catalog);
  auto it = j.find("order");
  if (it != j.end() && !it->is_null()) g.Order = it->get<double>();
}

}  // namespace

bool ValidDatasetType(std::string_view type) {
  const std::string t = Lower(type);
  return t == "sql" || t == "table" || t == "union" || t == "builtin";
}

bool NameTooLong(std::string_view name) {
  std::size_t chars = 0;
  // For "é", bytes C3 A9, C3 & C0 is C0 and adds 1, while A9 & C0 is 80 and adds 0: one character.
  // A name of exactly kNameMaxChars still fits.
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;  // continuation bytes do not count
  return chars > kNameMaxChars;
}

std::string NewUuid() {
  std::uniform_int_distribution<int> d(0, 255);
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(d(Rng()));
  // Fixes the version and variant bits and keeps the rest random: a byte FF becomes 4F here and BF
  // on the next line.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

std::string RandomViewName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Both bounds are inclusive, so 0 to 51 covers the 52 letters and never reaches the terminating
  // zero of kLetters.
  std::uniform_int_distribution<int> d(0, 51);
  std::string s;
  for (int i = 0; i < 6; ++i) s += kLetters[d(Rng())];
  return s;
}

// The id is filled before the project check, so a refused record keeps its new id.
Status MyModel::BeforeCreate() {
  if (ID.empty()) ID = NewUuid();
  if (ProjectId.empty()) return Error::Plain("projectId is empty");
  return Ok();
}

// Unlike PutGroup, this looks at the catalog id alone: a catalog with just a name yields no
// update.
void AddGroupConfigUpdates(const GroupConfig& g, nlohmann::ordered_json& updates) {
  if (!g.Catalog.id.empty()) updates["catalog"] = g.Catalog.id;
  if (g.Order) updates["order"] = *g.Order;
}

// A root A with children B and D, where B has child C, gives A, B, C, D. The node's own id is
// added even when it is empty.
std::vector<std::string> UnionConfig::Depends() const {
  std::vector<std::string> out{Dataset};
  for (const auto& c : Children) {
    auto sub = c.Depends();
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

std::vector<DatasetField> UnionConfig::SelectedFields() const {
  std::vector<DatasetField> out;
  for (const auto& id : Fields) {
    DatasetField f;
    f.ID = id;
    // The field id alone does not tell which dataset it belongs to, so each entry carries the
    // dataset of its own node.
    f.TableId = Dataset;
    out.push_back(std::move(f));
  }
  for (const auto& c : Children) {
    auto sub = c.SelectedFields();
    out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
  }
  return out;
}

// Only a table type of exactly "builtin" is checked against the list; with another type, the
// identifier is accepted as it is.
bool BuiltinConfig::InvalidBuiltin() const {
  if (TableType != "builtin") return false;
  static const char* kTables[] = {"warning", "log", "user", "user_role", "role"};
  return std::none_of(std::begin(kTables), std::end(kTables), [&](const char* t) { return Identifier == t; });
}

// Looks only at the part of Config that the kind selects, so SQL text left in a "table" task does
// not count. A union is judged by its root dataset, not its children. An unknown kind counts as
// empty.
bool ProviderTask::IsEmpty() const {
  const std::string t = Lower(DatasetType);
  if (t == "sql") return Config.Sql.empty();
  if (t == "table") return Config.Table.empty();
  if (t == "union") return !Config.Union || Config.Union->Dataset.empty();
  if (t == "builtin") return !Config.Builtin || Config.Builtin->IsEmpty();
  return true;
}

// ViewName is not compared. Two empty tasks of the same kind are equal whatever else their Config
// holds.
bool ProviderTask::SameAs(const ProviderTask& o) const {
  if (DatasetType != o.DatasetType) return false;
  if (IsEmpty() && o.IsEmpty()) return true;
  // Case counts here: only the lower-case kinds get a per-kind comparison.
  if (DatasetType == "sql") return Config.Sql == o.Config.Sql;
  if (DatasetType == "table") return Config.Table == o.Config.Table;
  // Compares the JSON text, which works because nlohmann::json sorts object keys; the order of
  // fields and children still matters. An absent part becomes "null" and so differs from a present
  // one.
  auto text = [](const auto& opt) { return opt ? json(*opt).dump() : std::string("null"); };
  if (DatasetType == "union") return text(Config.Union) == text(o.Config.Union);
  if (DatasetType == "builtin") return text(Config.Builtin) == text(o.Config.Builtin);
  return true;
}

// The identifier becomes the table name. The column list lives in Restrict, which the JSON form
// leaves out, so it is lost if the result is stored or sent as JSON and read back.
ProviderTask ProviderTask::Builtin2Table() const {
  ProviderTask t;
  t.DatasetType = "table";
  t.ViewName = ViewName;
  if (!Config.Builtin) return t;
  const auto& b = *Config.Builtin;
  t.Config.Table = b.Identifier;
  // Only "user" and "role" get a column list here; for the other built-in tables AllowedCols stays
  // empty.
  if (b.TableType == "builtin") {
    if (b.Identifier == "user")
      t.Config.Restrict.AllowedCols = {"id", "name", "remark", "disabled", "status"};
    if (b.Identifier == "role")
      t.Config.Restrict.AllowedCols = {"id", "name", "description", "createTime", "disabled"};
  }
  return t;
}

// The id must be settled first because the view name is derived from it: id "ab-12" gives view
// name "ab_12".
void DatasetTable::BeforeCreate() {
  if (ID.empty()) ID = NewUuid();
  if (ViewName.empty()) {
    ViewName = ID;
    std::replace(ViewName.begin(), ViewName.end(), '-', '_');
  }
}

Status DatasetTable::BeforeSave() const {
  if (!ID.empty() && ViewName.empty()) return Error::Plain("viewName is empty");
  return Ok();
}

Status DatasetRelation::BeforeCreate() {
  if (ID.empty()) ID = NewUuid();
  // Two empty ids are equal as well, so a relation with neither side set is refused too.
  if (TargetDs == Dependency) return Error::Plain("数据集不能依赖自身");
  return Ok();
}

std::string TableConfigToStored(const TableConfig& c) {
  return json(c).dump();
}

Result<TableConfig> TableConfigFromStored(std::string_view text) {
  json j = ParseJsonOrDiscarded(text);
  // Must come before FromJson, since a discarded value holds no data. Valid text of the wrong
  // shape, such as "[]" or "null", passes and yields a default TableConfig, because key lookups on
  // a non-object find nothing.
  if (j.is_discarded()) return Error::Plain("invalid JSON in stored config");
  return FromJson<TableConfig>(j);
}

std::string JsonObjectToStored(const JsonObject& o) {
  return o.dump();
}

// Accepts any JSON value, including null, which JsonObjectToStored writes for an absent object.
Result<JsonObject> JsonObjectFromStored(std::string_view text) {
  json j = ParseJsonOrDiscarded(text);
  if (j.is_discarded()) return Error::Plain("invalid JSON in stored object");
  return j;
}

// ---- JSON forms ----

void to_json(json& j, const CId& v) {
  j = json{{"id", v.id}, {"name", v.name}};
}
void from_json(const json& j, CId& v) {
  GetIf(j, "id", v.id);
  GetIf(j, "name", v.name);
}
void to_json(json& j, const Position& v) {
  j = json{{"x", v.x}, {"y", v.y}};
}
void from_json(const json& j, Position& v) {
  GetIf(j, "x", v.x);
  GetIf(j, "y", v.y);
}
void to_json(json& j, const FieldRelation& v) {
  j = json{{"parentField", v.parentField}, {"childField", v.childField}};
}
void from_json(const json& j, FieldRelation& v) {
  GetIf(j, "parentField", v.parentField);
  GetIf(j, "childField", v.childField);
}
void to_json(json& j, const DsRelation& v) {
  j = json{{"joinType", v.joinType}, {"fields", v.fields}};
}
void from_json(const json& j, DsRelation& v) {
  GetIf(j, "joinType", v.joinType);
  GetIf(j, "fields", v.fields);
}

// Empty parts are left out, and children are written recursively through this same function.
void to_json(json& j, const UnionConfig& v) {
  j = json::object();
  if (!v.Dataset.empty()) j["ds"] = v.Dataset;
  if (!v.Fields.empty()) j["fields"] = v.Fields;
  if (v.Pos) j["position"] = *v.Pos;
  if (!v.Children.empty()) j["children"] = v.Children;
  if (v.Rel2Parent) j["rel2Parent"] = *v.Rel2Parent;
}
void from_json(const json& j, UnionConfig& v) {
  GetIf(j, "ds", v.Dataset);
  GetIf(j, "fields", v.Fields);
  // The contains test has to come first: operator[] on a const json must not be used with a
  // missing key.
  if (j.contains("position") && !j["position"].is_null()) v.Pos = j["position"].get<Position>();
  GetIf(j, "children", v.Children);
  if (j.contains("rel2Parent") && !j["rel2Parent"].is_null())
    v.Rel2Parent = j["rel2Parent"].get<DsRelation>();
}

void to_json(json& j, const BuiltinConfig& v) {
  j = json::object();
  if (!v.TableType.empty()) j["tableType"] = v.TableType;
  if (!v.Identifier.empty()) j["identifier"] = v.Identifier;
  // An empty object or array is dropped like null, so it reads back as null.
  if (!v.Config.is_null() && !v.Config.empty()) j["config"] = v.Config;
}
void from_json(const json& j, BuiltinConfig& v) {
  GetIf(j, "tableType", v.TableType);
  GetIf(j, "identifier", v.Identifier);
  GetIf(j, "config", v.Config);
}

void to_json(json& j, const TableConfig& v) {
  j = json::object();
  if (!v.Table.empty()) j["table"] = v.Table;
  // Tests presence, not content: a present but empty union is written as {} and reads back as
  // present.
  if (v.Union) j["union"] = *v.Union;
  if (!v.Sql.empty()) j["sql"] = v.Sql;
  if (v.Builtin) j["builtin"] = *v.Builtin;
}
void from_json(const json& j, TableConfig& v) {
  GetIf(j, "table", v.Table);
  if (j.contains("union") && !j["union"].is_null()) v.Union = j["union"].get<UnionConfig>();
  GetIf(j, "sql", v.Sql);
  if (j.contains("builtin") && !j["builtin"].is_null()) v.Builtin = j["builtin"].get<BuiltinConfig>();
}

void to_json(json& j, const ProviderTask& v) {
  j = json{{"datasetType", v.DatasetType}, {"viewName", v.ViewName}, {"config", v.Config}};
}
void from_json(const json& j, ProviderTask& v) {
  GetIf(j, "datasetType", v.DatasetType);
  GetIf(j, "viewName", v.ViewName);
  GetIf(j, "config", v.Config);
}
void to_json(json& j, const DataQueryConfig& v) {
  // The cast selects the ProviderTask overload; without it the function would call itself forever.
  // It must run first because it assigns the whole of j.
  to_json(j, static_cast<const ProviderTask&>(v));
  j["dataSourceId"] = v.DataSourceID;
  j["syncMode"] = v.Mode;
}
void from_json(const json& j, DataQueryConfig& v) {
  from_json(j, static_cast<ProviderTask&>(v));
  GetIf(j, "dataSourceId", v.DataSourceID);
  GetIf(j, "syncMode", v.Mode);
}

// A size or userColIdx of 0 is omitted and reads back as 0. The transient LiteralExp and T are not
// written.
void to_json(json& j, const DatasetField& v) {
  j = json::object();
  PutHeader(j, v);
  j["tableId"] = v.TableId;
  j["originalName"] = v.OriginalName;
  j["originalType"] = v.OriginalType;
  j["originalBiType"] = v.OriginalBIType;
  if (v.Size != 0) j["size"] = v.Size;
  j["calculated"] = v.Calculated;
  j["colIndex"] = v.ColIndex;
  if (!v.BiTypeFmt.empty()) j["biTypeFmt"] = v.BiTypeFmt;
  j["name"] = v.Name;
  j["isMeasure"] = v.IsMeasure;
  j["checked"] = v.Checked;
  j["biType"] = v.BiType;
  if (v.UserColIdx != 0) j["userColIdx"] = v.UserColIdx;
  if (!v.Style.is_null()) j["style"] = v.Style;
}
void from_json(const json& j, DatasetField& v) {
  GetHeader(j, v);
  GetIf(j, "tableId", v.TableId);
  GetIf(j, "originalName", v.OriginalName);
  GetIf(j, "originalType", v.OriginalType);
  GetIf(j, "originalBiType", v.OriginalBIType);
  GetIf(j, "size", v.Size);
  GetIf(j, "calculated", v.Calculated);
  GetIf(j, "colIndex", v.ColIndex);
  GetIf(j, "biTypeFmt", v.BiTypeFmt);
  GetIf(j, "name", v.Name);
  GetIf(j, "isMeasure", v.IsMeasure);
  GetIf(j, "checked", v.Checked);
  GetIf(j, "biType", v.BiType);
  GetIf(j, "userColIdx", v.UserColIdx);
  GetIf(j, "style", v.Style);
}

void to_json(json& j, const DatasetTable& v) {
  j = json::object();
  PutHeader(j, v);
  // Writing the query part assigns its whole target, which would erase the header already in j, so
  // it is built in q and merged. Top-level "sql" holds SQL, while the task's own text sits under
  // "config".
  json q;
  to_json(q, v.Query());
  j.update(q);
  j["name"] = v.Name;
  if (!v.SQL.empty()) j["sql"] = v.SQL;
  if (!v.Args.empty()) j["args"] = v.Args;
  if (!v.Style.is_null()) j["style"] = v.Style;
  PutGroup(j, v);
  if (!v.Corrupt.empty()) j["corrupt"] = v.Corrupt;
}
void from_json(const json& j, DatasetTable& v) {
  GetHeader(j, v);
  // Query() returns a reference to the base part of v, so this fills v itself from the same flat
  // object.
  from_json(j, v.Query());
  GetIf(j, "name", v.Name);
  GetIf(j, "sql", v.SQL);
  GetIf(j, "args", v.Args);
  GetIf(j, "style", v.Style);
  GetGroup(j, v);
  GetIf(j, "corrupt", v.Corrupt);
}

void to_json(json& j, const DatasetRelation& v) {
  j = json::object();
  PutHeader(j, v);
  j["targetDs"] = v.TargetDs;
  j["dependency"] = v.Dependency;
}
void from_json(const json& j, DatasetRelation& v) {
  GetHeader(j, v);
  GetIf(j, "targetDs", v.TargetDs);
  GetIf(j, "dependency", v.Dependency);
}

void to_json(json& j, const FullDsInfo& v) {
  to_json(j, static_cast<const DatasetTable&>(v));
  j["fields"] = v.Fields;
}

// Adds keys to j without clearing it, so a caller may write its own keys before or after.
void HeaderToJson(json& j, const MyModel& m) {
  PutHeader(j, m);
}
void HeaderFromJson(const json& j, MyModel& m) {
  GetHeader(j, m);
}
// Writes nothing for an empty group, so a null j stays null.
void GroupToJson(json& j, const GroupConfig& g) {
  PutGroup(j, g);
}
void GroupFromJson(const json& j, GroupConfig& g) {
  GetGroup(j, g);
}

}  // namespace ds::dataset
