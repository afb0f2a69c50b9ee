// The data interface records: the stored row of data_interface and its API form.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"
#include "metadb/value.h"
#include "model/data_group.h"

namespace ds::catalog {

struct DataInterface {
  std::string id;
  std::string name;
  std::string key;
  std::string data_group;                      // owning group id
  std::optional<std::string> setting;          // JSON object text
  std::optional<std::string> variable_schema;  // JSON array text
  std::optional<std::chrono::system_clock::time_point> create_time;
};

// API form; `dataGroup` is always written (an object, empty when unknown), other keys only when
// non-empty.
struct DataInterfaceSchema {
  std::string id;
  std::string name;
  std::string key;
  DataGroupSchema data_group;
  nlohmann::json setting;          // object or null
  nlohmann::json variable_schema;  // array or null
  std::string create_time;
};

void to_json(nlohmann::json& j, const DataInterfaceSchema& s);
// Throws the JSON reader's errors, and std::invalid_argument for a `setting` that is not an object or a
// `variableSchema` that is not a list.
void from_json(const nlohmann::json& j, DataInterfaceSchema& s);

Result<DataInterface> InterfaceToEntity(const DataInterfaceSchema& s);
Result<DataInterfaceSchema> InterfaceFromEntity(const DataInterface& d);
metadb::Row InterfaceToRow(const DataInterface& d, bool skip_empty = false);
DataInterface InterfaceFromRow(const metadb::Row& row);

}  // namespace ds::catalog
