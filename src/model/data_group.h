// The data group records shared by the catalog and the data-source lifecycle: the table data_group's
// one declaration, its row (`DataGroup`) with the one codec both modules read and write it with, and
// the API form. Plain value types and pure functions; thread-safe.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "metadb/table.h"
#include "metadb/value.h"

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

inline constexpr const char* kDataGroupTable = "data_group";
// data_group: id, name, type, setting, createTime, remark. Data groups and database data sources.
const metadb::TableDef& DataGroupTable();

// The row form of a DataGroup; with `skip_empty` empty texts and an absent setting are left out (for
// partial updates), otherwise an absent setting is written as null.
metadb::Row DataGroupToRow(const DataGroup& g, bool skip_empty = false);
DataGroup DataGroupFromRow(const metadb::Row& row);

void to_json(nlohmann::json& j, const DataGroupSchema& g);
// Throws the JSON reader's errors, and std::invalid_argument for a `setting` that is not an object.
void from_json(const nlohmann::json& j, DataGroupSchema& g);

}  // namespace ds
