// The `setting` of an interface of a "db" group (`DBOperationConfig`) and the statement it describes
// (`GenSQL`): raw SQL as written, or an insert-ignore, upsert or delete built from the tags in the
// dialect of the external database. Built statements carry values only as dialect literals
// (insert, update) or as bound arguments (delete), and names only as quoted identifiers.
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sqldb/value.h"

namespace ds::invoke {

struct DBOpField {
  nlohmann::json value;
  std::string field;
  bool is_primary_key = false;
  std::string op;  // "operator"; delete conditions only
};

struct DBOperationConfig {
  std::string table_name;
  std::string send_type;
  bool raw_mode = false;
  std::string sql;
  std::vector<DBOpField> tags;
  bool ex_or = false;
  std::string input_script;
  std::string output_script;
};

// Reads the JSON form; a member of the wrong type fails with the reader's text.
Result<DBOperationConfig> ParseDBOperationConfig(const nlohmann::json& j);

struct GeneratedSql {
  std::string sql;
  // The statement's arguments; none (null in answers) for raw statements.
  std::optional<std::vector<nlohmann::json>> args;
};

// `GenSQL` for a dialect name ("mysql", "mysql8", "mysql8cte", "mariadb", "postgres", "sqlite3",
// "mssql"); the texts of its failures are those the invocation answers with code 160030052.
Result<GeneratedSql> GenSQL(const DBOperationConfig& c, std::string_view dialect);

// A JSON argument as a bound value of the database client.
sqldb::Value ToSqlValue(const nlohmann::json& v);

}  // namespace ds::invoke
