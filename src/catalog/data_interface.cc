/*
 * Converts a data interface between its API JSON, its schema struct, the entity that holds the
 * JSON columns as text, and a table row. A write goes through InterfaceToEntity and
 * InterfaceToRow; a read goes through InterfaceFromRow and InterfaceFromEntity. The entity keeps
 * only the id of the group, so a schema built from it needs the rest of the group filled in by its
 * caller. Nothing here holds state or touches the database.
 */
#include "catalog/data_interface.h"

#include <stdexcept>

#include "catalog/codes.h"
#include "catalog/create_time.h"
#include "catalog/errors.h"
#include "common/json_text.h"

namespace ds::catalog {

void to_json(nlohmann::json& j, const DataInterfaceSchema& s) {
  j = nlohmann::json::object();
  if (!s.id.empty()) j["id"] = s.id;
  if (!s.name.empty()) j["name"] = s.name;
  if (!s.key.empty()) j["key"] = s.key;
  j["dataGroup"] = s.data_group;
  // An empty object is left out just as null is, so the output does not tell the two apart.
  if (!s.setting.is_null() && !s.setting.empty()) j["setting"] = s.setting;
  if (!s.variable_schema.is_null() && !s.variable_schema.empty()) j["variableSchema"] = s.variable_schema;
  if (!s.create_time.empty()) j["createTime"] = s.create_time;
}

void from_json(const nlohmann::json& j, DataInterfaceSchema& s) {
  // The reset makes keys missing from j end up empty instead of keeping what s held before.
  s = DataInterfaceSchema{};
  auto text = [&j](const char* key, std::string* out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<std::string>();
  };
  text("id", &s.id);
  text("name", &s.name);
  text("key", &s.key);
  text("createTime", &s.create_time);
  if (auto it = j.find("dataGroup"); it != j.end() && !it->is_null())
    s.data_group = it->get<DataGroupSchema>();
  // Stored texts are read back as an object and a list; anything else would break every later read.
  if (auto it = j.find("setting"); it != j.end()) {
    if (!it->is_null() && !it->is_object()) throw std::invalid_argument("setting: not a JSON object");
    s.setting = *it;
  }
  if (auto it = j.find("variableSchema"); it != j.end()) {
    if (!it->is_null() && !it->is_array()) throw std::invalid_argument("variableSchema: not a JSON list");
    s.variable_schema = *it;
  }
}

// Null JSON leaves the optional text unset, while an empty object becomes the text {}. An update
// built with skip_empty depends on this: null keeps the stored setting, {} overwrites it.
Result<DataInterface> InterfaceToEntity(const DataInterfaceSchema& s) {
  DataInterface d;
  d.id = s.id;
  d.name = s.name;
  d.key = s.key;
  d.data_group = s.data_group.id;
  if (!s.setting.is_null()) {
    if (!s.setting.is_object()) return Field400(160020014, "setting", "setting is not a JSON object");
    d.setting = s.setting.dump();
  }
  if (!s.variable_schema.is_null()) {
    if (!s.variable_schema.is_array())
      return Field400(160020014, "variableSchema", "variableSchema is not a JSON list");
    d.variable_schema = s.variable_schema.dump();
  }
  if (!s.create_time.empty()) {
    auto t = ParseCreateTime(s.create_time);
    if (!t)
      return Field400(kCodeInterfaceRowTime, "createTime",
                      "parsing time \"" + s.create_time + "\": cannot parse");
    d.create_time = *t;
  }
  return d;
}

Result<DataInterfaceSchema> InterfaceFromEntity(const DataInterface& d) {
  DataInterfaceSchema s;
  s.id = d.id;
  s.name = d.name;
  s.key = d.key;
  s.data_group.id = d.data_group;
  // Unset and empty text both read as null JSON. Text that does not parse arrives as a discarded
  // value, not as an exception, hence the explicit test.
  if (d.setting && !d.setting->empty()) {
    s.setting = ParseJsonOrDiscarded(*d.setting);
    if (s.setting.is_discarded())
      return Field400(kCodeInterfaceRowJson, "setting", "setting is not valid JSON");
  }
  if (d.variable_schema && !d.variable_schema->empty()) {
    s.variable_schema = ParseJsonOrDiscarded(*d.variable_schema);
    if (s.variable_schema.is_discarded()) {
      return Field400(kCodeInterfaceRowJson, "variableSchema", "variableSchema is not valid JSON");
    }
  }
  if (d.create_time) s.create_time = FormatCreateTime(*d.create_time);
  return s;
}

// With skip_empty the row holds just the fields that carry a value, as a partial update needs: a
// name alone gives one column. Without it, empty texts and unset JSON are written too, so a
// replace clears what the old row had.
metadb::Row InterfaceToRow(const DataInterface& d, bool skip_empty) {
  metadb::Row row;
  auto put = [&](const char* col, const std::string& v) {
    if (!skip_empty || !v.empty()) row[col] = v;
  };
  put("id", d.id);
  put("name", d.name);
  put("key", d.key);
  put("dataGroup", d.data_group);
  if (d.setting)
    row["setting"] = *d.setting;
  else if (!skip_empty)
    row["setting"] = metadb::Value{};
  if (d.variable_schema)
    row["variableSchema"] = *d.variable_schema;
  else if (!skip_empty)
    row["variableSchema"] = metadb::Value{};
  // An unset time is left out in both modes, so the column is not overwritten with an empty value.
  if (d.create_time) row["createTime"] = ToTime(*d.create_time);
  return row;
}

DataInterface InterfaceFromRow(const metadb::Row& row) {
  DataInterface d;
  d.id = metadb::GetString(row, "id");
  d.name = metadb::GetString(row, "name");
  d.key = metadb::GetString(row, "key");
  d.data_group = metadb::GetString(row, "dataGroup");
  if (auto it = row.find("setting"); it != row.end() && !metadb::IsNull(it->second)) {
    d.setting = metadb::GetString(row, "setting");
  }
  if (auto it = row.find("variableSchema"); it != row.end() && !metadb::IsNull(it->second)) {
    d.variable_schema = metadb::GetString(row, "variableSchema");
  }
  d.create_time = metadb::GetTime(row, "createTime");
  return d;
}

}  // namespace ds::catalog
