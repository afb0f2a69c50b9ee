/*
 * Declares the data_group table and moves its records between a struct, a database row and the
 * JSON of the API. The row functions repeat the column names of the table declaration, so a
 * renamed column must change in all three places. A DataGroup holds its settings as JSON text,
 * while DataGroupSchema holds them as a parsed value.
 */
#include "model/data_group.h"

#include <stdexcept>

namespace ds {

const metadb::TableDef& DataGroupTable() {
  // Key columns are bounded texts so that every dialect can index them.
  static const metadb::TableDef t(kDataGroupTable,
                                  {
                                      metadb::Column::Text("id", 255).PrimaryKey().Unique(),
                                      metadb::Column::Text("name", 255).Unique().NotNull(),
                                      metadb::Column::Text("type"),
                                      metadb::Column::Text("setting"),
                                      metadb::Column::Timestamp("createTime").AutoCreateTime(),
                                      metadb::Column::Text("remark"),
                                  });
  return t;
}

metadb::Row DataGroupToRow(const DataGroup& g, bool skip_empty) {
  metadb::Row row;
  auto put = [&](const char* col, const std::string& v) {
    // With skip_empty an empty text adds no key, so such a row cannot express clearing a column. A
    // group with only id "a" and remark "x" yields just those two keys.
    if (!skip_empty || !v.empty()) row[col] = v;
  };
  put("id", g.id);
  put("name", g.name);
  put("type", g.type);
  if (g.setting)
    row["setting"] = *g.setting;
  else if (!skip_empty)
    row["setting"] = metadb::Value{};
  // A missing time is left out in both modes, never written as null; the column is declared with
  // AutoCreateTime.
  if (g.create_time) row["createTime"] = ToTime(*g.create_time);
  put("remark", g.remark);
  return row;
}

DataGroup DataGroupFromRow(const metadb::Row& row) {
  DataGroup g;
  g.id = metadb::GetString(row, "id");
  g.name = metadb::GetString(row, "name");
  g.type = metadb::GetString(row, "type");
  if (auto it = row.find("setting"); it != row.end() && !metadb::IsNull(it->second)) {
    g.setting = metadb::GetString(row, "setting");
  }
  g.create_time = metadb::GetTime(row, "createTime");
  g.remark = metadb::GetString(row, "remark");
  return g;
}

void to_json(nlohmann::json& j, const DataGroupSchema& g) {
  j = nlohmann::json::object();
  if (!g.id.empty()) j["id"] = g.id;
  if (!g.name.empty()) j["name"] = g.name;
  if (!g.type.empty()) j["type"] = g.type;
  // An empty object is dropped like null, so it comes back as null when read again.
  if (!g.setting.is_null() && !(g.setting.is_object() && g.setting.empty())) j["setting"] = g.setting;
  if (!g.create_time.empty()) j["createTime"] = g.create_time;
  if (!g.remark.empty()) j["remark"] = g.remark;
}

void from_json(const nlohmann::json& j, DataGroupSchema& g) {
  // The reset keeps old members of g from surviving where a key is absent or null.
  g = DataGroupSchema{};
  auto text = [&j](const char* key, std::string* out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<std::string>();
  };
  text("id", &g.id);
  text("name", &g.name);
  text("type", &g.type);
  text("createTime", &g.create_time);
  text("remark", &g.remark);
  if (auto it = j.find("setting"); it != j.end()) {
    // Stored settings are read back as an object; anything else would break every later read.
    if (!it->is_null() && !it->is_object()) throw std::invalid_argument("setting: not a JSON object");
    g.setting = *it;
  }
}

}  // namespace ds
