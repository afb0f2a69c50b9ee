// DBDataSource: a data group of type "db" seen as a database data source, with the common record
// header MyModel; DataSourceUpsertReq: the request to create or change one. Plain value types.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/result.h"
#include "model/data_group.h"
#include "model/db_settings.h"

namespace ds {

using TimePoint = std::chrono::system_clock::time_point;

// The header shared by data sources and dataset records.
struct MyModel {
  std::string id;          // "id"
  TimePoint created_at{};  // "createdAt"; column createTime
  TimePoint updated_at{};  // "updatedAt"; column lastEdit
  std::string project_id;  // not serialised: set by whoever reads the record from a project
};

struct DBDataSource : MyModel {
  std::string name;
  std::string remark;
  DBSettings config;   // "setting"
  bool valid = false;  // in memory only: the last connection attempt with these settings succeeded
  bool cte = false;    // "cte", left out when false: MySQL8 dataset queries use the mysql8cte dialect

  DBType Type() const { return config.driver_type; }

  // The "db" data group that represents this source. Gives the source a random UUID when it has
  // none and sets its creation time to now.
  DataGroupSchema DataSource4Create();
  // That group as the stored row, its creation time the source's.
  Result<DataGroup> ToDataGroup();
};

struct DataSourceUpsertReq {
  std::string id;  // not read from JSON
  std::string name;
  std::string remark;
  DBSettings config;       // "setting"
  std::string project_id;  // not read from JSON

  DBType Type() const { return config.driver_type; }
};

// A random (version 4) UUID: 36 lower-case hexadecimal characters with hyphens.
std::string NewUUID();
// RFC 3339 text of a time (UTC, "Z"), with fractional seconds when present.
std::string FormatRFC3339(TimePoint t);

void to_json(nlohmann::json& j, const DBDataSource& s);
void from_json(const nlohmann::json& j, DBDataSource& s);
void to_json(nlohmann::json& j, const DataSourceUpsertReq& r);
void from_json(const nlohmann::json& j, DataSourceUpsertReq& r);
Result<DataSourceUpsertReq> DataSourceUpsertReqFromJson(const nlohmann::json& j);

}  // namespace ds
