// DBType: the kinds of database a "db" data group can point at, with their text forms, client driver
// names and SQL dialect names. Pure values and functions; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

struct _bson_value_t;  // libbson's bson_value_t; kept out of this header

namespace ds {

// A signed integer enumeration: values outside 0..13 are possible (read from old rows or numbers) and
// behave like DS_Unknown in every derived property.
enum class DBType : int {
  DS_Unknown = 0,
  DS_MySQL = 1,
  DS_MySQL8 = 2,
  DS_Postgres = 3,
  DS_SQLServer = 4,
  DS_Oracle = 5,
  DS_SQLite3 = 6,
  DS_MariaDB = 7,
  DS_MySQL8CTE = 8,
  DS_Access = 9,
  DS_Mongo = 10,
  DS_API = 11,
  DS_VORTEL_TS = 12,
  DS_VORTEL_CFG = 13,
};

// Text form: "MySQL", "Postgres", …; "Unknown" for every value outside 1..13.
std::string_view ToString(DBType t);
// Client driver name: "mysql", "postgres", "mssql", "oracle", "sqlite3", "odbc"; else "Unknown".
std::string_view DriverName(DBType t);
// Dialect name under which the SQL builder registers its dialect; "unknown" for kinds without one.
std::string_view Dialect(DBType t);
bool IsStandard(DBType t);
bool Easy(DBType t);
bool IsMySQL(DBType t);  // MySQL, MySQL8 and MySQL8CTE; not MariaDB
// The kinds opened as a SQL database handle and served by the SQL providers: MySQL, MySQL8,
// Postgres, SQLServer, SQLite3, MariaDB and MySQL8CTE (Oracle has no client).
bool IsSQL(DBType t);
// True for the kinds that have a connection string (1..10).
inline bool HasDSNKind(DBType t) {
  const int v = static_cast<int>(t);
  return v >= 1 && v <= 10;
}

// Parses a text case-insensitively ("oci8" and "oracle" give Oracle); anything else gives DS_Unknown.
DBType DBTypeFromString(std::string_view text);
// JSON: a string (or null) is parsed as text; an integer in 1..13 is taken, other integers give 0;
// any other JSON value fails.
Result<DBType> DBTypeFromJson(const nlohmann::json& j);
// BSON: a string is parsed as text; a 32-bit integer in 1..13 is taken, others give 0; any other
// type fails with "bson type <name> cannot be parsed as DBType".
Result<DBType> DBTypeFromBson(const _bson_value_t& v);
// Writes the text form as a BSON string into *out (bson_value_copy-compatible: release with
// bson_value_destroy).
void DBTypeToBson(DBType t, _bson_value_t* out);

// nlohmann hooks: a DBType is written as its text form; reading throws the JSON reader's type error
// for values that are neither strings nor integers (use DBTypeFromJson at module borders).
void to_json(nlohmann::json& j, DBType t);
void from_json(const nlohmann::json& j, DBType& t);

}  // namespace ds
