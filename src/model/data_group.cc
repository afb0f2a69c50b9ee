#include "model/data_group.h"

#include <stdexcept>

namespace ds {

void to_json(nlohmann::json& j, const DataGroupSchema& g) {
  j = nlohmann::json::object();
  if (!g.id.empty()) j["id"] = g.id;
  if (!g.name.empty()) j["name"] = g.name;
  if (!g.type.empty()) j["type"] = g.type;
  if (!g.setting.is_null() && !(g.setting.is_object() && g.setting.empty())) j["setting"] = g.setting;
  if (!g.create_time.empty()) j["createTime"] = g.create_time;
  if (!g.remark.empty()) j["remark"] = g.remark;
}

void from_json(const nlohmann::json& j, DataGroupSchema& g) {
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
