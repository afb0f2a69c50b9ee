// Dataset records (datasets, fields, dependencies and their query configuration), with the small
// rules the dataset, query and view modules rely on. Plain values: copy freely; not synchronised.
// JSON forms are provided through nlohmann's to_json/from_json; stored forms of the JSON-valued
// columns through the *ToStored/*FromStored functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_error.h"
#include "common/result.h"
#include "common/time_text.h"
#include "model/bi_type.h"
#include "model/sync_mode.h"

namespace ds::dataset {

using model::BIType;
// The service's one point-in-time type (common/time_text.h).
using ds::Time;
using model::SyncMode;

// Free JSON (styles, extra configuration); null means absent.
using JsonObject = nlohmann::json;

inline constexpr const char* kBuiltinDataSourceId = "VORTEL_PREDEFINED";

// "sql", "table", "union", "builtin" (case-insensitive).
bool ValidDatasetType(std::string_view type);

// Dataset and view names are stored in columns of this many characters (not bytes).
inline constexpr std::size_t kNameMaxChars = 50;
// True when `name` (UTF-8) has more characters than its column holds.
bool NameTooLong(std::string_view name);

// Common header of the stored records. CreatedAt/UpdatedAt are Time{} when unset (JSON: the zero time
// "0001-01-01T00:00:00Z").
struct MyModel {
  std::string ID;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string ProjectId;  // never serialised or stored

  // New random UUID when the id is empty; refuses a record without project ("projectId is empty").
  Status BeforeCreate();
};

struct CId {
  std::string id;
  std::string name;
  bool empty() const { return id.empty() && name.empty(); }
};

struct GroupConfig {
  CId Catalog;
  std::optional<double> Order;
};
// Column updates of a catalogue position: catalog when its id is set, order when present.
void AddGroupConfigUpdates(const GroupConfig& g, nlohmann::ordered_json& updates);

struct Position {
  int64_t x = 0;
  int64_t y = 0;
};

struct FieldRelation {
  std::string parentField;
  std::string childField;
};

struct DsRelation {
  std::string joinType;  // "left", "right" or "inner"
  std::vector<FieldRelation> fields;
};

struct DatasetField;

struct UnionConfig {
  std::string Dataset;              // ds
  std::vector<std::string> Fields;  // field ids of this node's dataset
  std::optional<Position> Pos;      // position
  std::vector<UnionConfig> Children;
  std::optional<DsRelation> Rel2Parent;

  bool IsEmpty() const { return Dataset.empty(); }
  // Dataset ids of the tree in pre-order; duplicates kept.
  std::vector<std::string> Depends() const;
  // One field (id and table id only) per selected field id, node by node in pre-order.
  std::vector<DatasetField> SelectedFields() const;
};

struct BuiltinConfig {
  std::string TableType;   // "builtin" or "user"
  std::string Identifier;  // e.g. "warning"
  JsonObject Config;

  bool IsEmpty() const { return Identifier.empty() && TableType.empty(); }
  bool InvalidBuiltin() const;
};

struct DatasetRestrict {
  std::vector<std::string> AllowedCols;
};

struct TableConfig {
  std::string Table;
  std::optional<UnionConfig> Union;
  std::string Sql;
  std::optional<BuiltinConfig> Builtin;
  DatasetRestrict Restrict;  // never serialised or stored
};
std::string TableConfigToStored(const TableConfig& c);
Result<TableConfig> TableConfigFromStored(std::string_view text);
std::string JsonObjectToStored(const JsonObject& o);
Result<JsonObject> JsonObjectFromStored(std::string_view text);

struct ProviderTask {
  std::string DatasetType;
  std::string ViewName;
  TableConfig Config;

  bool IsEmpty() const;
  bool ValidDatasetType() const { return dataset::ValidDatasetType(DatasetType); }
  bool SameAs(const ProviderTask& o) const;
  // The table form of a built-in task; only for a task that has a BuiltinConfig.
  ProviderTask Builtin2Table() const;
};

struct DataQueryConfig : ProviderTask {
  std::string DataSourceID;
  SyncMode Mode = model::SYNC_Illegal;  // syncMode

  const ProviderTask& Task() const { return *this; }
  bool SameAs(const DataQueryConfig& o) const {
    return DataSourceID == o.DataSourceID && ProviderTask::SameAs(o);
  }
};

struct DatasetField : MyModel {
  std::string TableId;
  std::string OriginalName;  // column name, or the SQL expression of a computed field
  std::string OriginalType;
  BIType OriginalBIType = model::FT_String;
  int64_t Size = 0;
  bool Calculated = false;
  int64_t ColIndex = 0;
  std::string BiTypeFmt;
  std::string Name;
  bool IsMeasure = false;
  bool Checked = false;
  BIType BiType = model::FT_String;
  int64_t UserColIdx = 0;
  JsonObject Style;
  // Transient, filled while a query is built.
  std::string LiteralExp;
  std::string T;
};

struct DatasetTable : MyModel, DataQueryConfig, GroupConfig {
  std::string Name;
  std::string SQL;
  std::vector<nlohmann::json> Args;
  JsonObject Style;
  std::string Corrupt;

  // New UUID for an empty id; an empty viewName becomes the id with "-" replaced by "_".
  void BeforeCreate();
  // Refuses a record that has an id but no viewName ("viewName is empty").
  Status BeforeSave() const;
  const DataQueryConfig& Query() const { return *this; }
  DataQueryConfig& Query() { return *this; }
  const GroupConfig& Group() const { return *this; }
};

struct DatasetRelation : MyModel {
  std::string TargetDs;
  std::string Dependency;
  // New UUID for an empty id; a relation to itself is refused ("数据集不能依赖自身").
  Status BeforeCreate();
};

struct FullDsInfo : DatasetTable {
  std::vector<DatasetField> Fields;
};

// Generates a version-4 UUID in its 36-character text form.
std::string NewUuid();
// Six letters, each uniform over a-z and A-Z.
std::string RandomViewName();

void to_json(nlohmann::json& j, const CId& v);
void from_json(const nlohmann::json& j, CId& v);
void to_json(nlohmann::json& j, const Position& v);
void from_json(const nlohmann::json& j, Position& v);
void to_json(nlohmann::json& j, const FieldRelation& v);
void from_json(const nlohmann::json& j, FieldRelation& v);
void to_json(nlohmann::json& j, const DsRelation& v);
void from_json(const nlohmann::json& j, DsRelation& v);
void to_json(nlohmann::json& j, const UnionConfig& v);
void from_json(const nlohmann::json& j, UnionConfig& v);
void to_json(nlohmann::json& j, const BuiltinConfig& v);
void from_json(const nlohmann::json& j, BuiltinConfig& v);
void to_json(nlohmann::json& j, const TableConfig& v);
void from_json(const nlohmann::json& j, TableConfig& v);
void to_json(nlohmann::json& j, const ProviderTask& v);
void from_json(const nlohmann::json& j, ProviderTask& v);
void to_json(nlohmann::json& j, const DataQueryConfig& v);
void from_json(const nlohmann::json& j, DataQueryConfig& v);
void to_json(nlohmann::json& j, const DatasetField& v);
void from_json(const nlohmann::json& j, DatasetField& v);
void to_json(nlohmann::json& j, const DatasetTable& v);
void from_json(const nlohmann::json& j, DatasetTable& v);
void to_json(nlohmann::json& j, const DatasetRelation& v);
void from_json(const nlohmann::json& j, DatasetRelation& v);
void to_json(nlohmann::json& j, const FullDsInfo& v);

// The JSON forms of the common parts (id, createdAt, updatedAt; catalog, order), for the records of
// other modules that are built from them (views).
void HeaderToJson(nlohmann::json& j, const MyModel& m);
void HeaderFromJson(const nlohmann::json& j, MyModel& m);
void GroupToJson(nlohmann::json& j, const GroupConfig& g);
void GroupFromJson(const nlohmann::json& j, GroupConfig& g);

// Parses a record from JSON text or value without throwing; the reader's message on failure.
template <typename T>
Result<T> FromJson(const nlohmann::json& j) {
  try {
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Error::Plain(JsonErrorText(e));
  }
}

}  // namespace ds::dataset
