// DBSettings: the connection settings of one database data source and the connection string (DSN) each
// kind derives from them. The DSN is the identity of a connection configuration: sources with equal
// DSNs share one pooled connection. Plain value type; thread-compatible.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/db_type.h"

namespace ds {

struct DBSettings {
  DBType driver_type = DBType::DS_Unknown;  // driverType
  std::string username;
  std::string password;
  std::string ip;
  int port = 0;
  std::string db_name;             // dbName
  std::string file_path;           // filePath (SQLite3)
  std::string oracle_server_name;  // oracleServerName
  std::string schema;              // dataset queries work in it; not part of the DSN
  std::string access_driver;       // accessDriver: ODBC driver name for Access
  std::string access_dbq;          // accessDbq: location of the Access file
  std::string input_script;        // inputScript
  std::string output_script;       // outputScript

  // The kind's connection string, values inserted verbatim; "N/A" for kinds outside 1..10.
  std::string DSN() const;
  // The same string with the password replaced by a mask, for log lines.
  std::string MaskedDSN() const;
  bool HasDSN() const { return HasDSNKind(driver_type); }
  // Same kind, a kind with a DSN, and byte-equal DSNs.
  bool Equal(const DBSettings& other) const;
  // No kind, no port and every connection field empty; the scripts do not count.
  bool IsBlank() const;
  // The settings as a JSON object: driverType always (as its text form), other keys only when set.
  nlohmann::json ToMap() const;
  // The stored (SQL column) form: the JSON text.
  std::string ToJsonText() const;
};

// Reads settings from a JSON object; unknown keys are ignored, a wrongly typed value fails.
Result<DBSettings> DBSettingsFromJson(const nlohmann::json& j);
// Reads settings from their stored JSON text (the cell forms are read in datasource/sql_cells.h).
Result<DBSettings> DBSettingsFromJsonText(std::string_view text);

void to_json(nlohmann::json& j, const DBSettings& s);
void from_json(const nlohmann::json& j, DBSettings& s);  // throws the JSON reader's errors

}  // namespace ds
