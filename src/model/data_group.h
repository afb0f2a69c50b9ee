// The data group records shared by the catalogue and the data-source lifecycle: the stored row of the
// table data_group and its API form. Plain value types.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ds {

// A row of data_group.
struct DataGroup {
  std::string id;
  std::string name;
  std::string type;                    // "db" or "http"
  std::optional<std::string> setting;  // JSON object text
  std::optional<std::chrono::system_clock::time_point> create_time;
  std::string remark;
};

// The API form; every member is left out of JSON when empty.
struct DataGroupSchema {
  std::string id;
  std::string name;
  std::string type;
  nlohmann::json setting;   // an object, or null when absent
  std::string create_time;  // text form
  std::string remark;
};

void to_json(nlohmann::json& j, const DataGroupSchema& g);
// Throws the JSON reader's errors, and std::invalid_argument for a `setting` that is not an object.
void from_json(const nlohmann::json& j, DataGroupSchema& g);

}  // namespace ds
