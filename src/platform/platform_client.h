// The platform's other services as this service sees them: projects, settings, table schemas, the
// operation log, and the record and system-variable lookups of setting templates.
// Implementations are thread-safe; every call takes the project it works for ("default" when empty).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace ds::platform {

class PlatformClient {
 public:
  virtual ~PlatformClient() = default;

  // Array of projects, each with "id".
  virtual Result<nlohmann::json> QueryProject() = 0;
  // Array of the available projects, each with "id".
  virtual Result<nlohmann::json> QueryProjectAvailable() = 0;
  // Array of settings records of the project; the first holds "language".
  virtual Result<nlohmann::json> QuerySetting(const std::string& project) = 0;
  // The table schema object; each member of schema.properties has "key" and "title".
  virtual Result<nlohmann::json> GetTableSchema(const std::string& project, const std::string& table_id) = 0;
  // Stores one operation-log entry.
  virtual Status CreateLog(const std::string& project, const nlohmann::json& entry) = 0;

  // A record for templates: kind "table" (work-table definition), "department", "user", or the name
  // of a work table (its row with that id). Returns the record as a JSON object.
  virtual Result<nlohmann::json> GetRecord(const std::string& project, const std::string& kind,
                                           const std::string& id) = 0;
  // A project system variable: an object with at least "value".
  virtual Result<nlohmann::json> GetSystemVariable(const std::string& project, const std::string& name) = 0;
};

}  // namespace ds::platform
