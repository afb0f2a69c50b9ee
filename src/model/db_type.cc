/*
 * Answers questions about database kinds from one table and parses kinds from text, JSON and BSON.
 * Property lookups go through Info, which maps values outside the table to the Unknown row.
 * Parsing goes through DBTypeFromString for texts and FromInteger for numbers, and both give
 * DS_Unknown for what they do not recognise. Errors are kept for values of an unsuitable JSON or
 * BSON type. Kinds are written as text, never as numbers.
 */
#include "model/db_type.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

namespace ds {
namespace {

// Every fact about a kind lives in this one table; the functions below only read a column of it.
struct KindInfo {
  // Lower-cased, this must be one of kInputNames for every kind but Unknown, or a written kind
  // would read back as DS_Unknown.
  std::string_view text;
  // Several kinds can share a driver: MariaDB and the three MySQL kinds all use "mysql".
  std::string_view driver;
  // The fallback here is "unknown" in lower case, unlike "Unknown" in the two columns before it;
  // comparisons must respect that.
  std::string_view dialect;
  // Set for values 1 to 8, Oracle included.
  bool standard;
  // Like standard but without Oracle; at present it has the same value as sql in every row.
  bool easy;
  // Not the same as having the "mysql" driver: MariaDB has that driver but false here.
  bool mysql;
  bool sql;  // opened as a SQL database handle and served by the SQL providers
};

// Indexed by the enumeration value 0..13.
constexpr std::array<KindInfo, 14> kKinds = {{
    {"Unknown", "Unknown", "unknown", false, false, false, false},
    {"MySQL", "mysql", "mysql", true, true, true, true},
    {"MySQL8", "mysql", "mysql8", true, true, true, true},
    {"Postgres", "postgres", "postgres", true, true, false, true},
    {"SQLServer", "mssql", "mssql", true, true, false, true},
    {"Oracle", "oracle", "unknown", true, false, false, false},  // no client
    {"SQLite3", "sqlite3", "sqlite3", true, true, false, true},
    {"MariaDB", "mysql", "mariadb", true, true, false, true},
    {"MySQL8CTE", "mysql", "mysql8cte", true, true, true, true},
    {"Access", "odbc", "unknown", false, false, false, false},
    {"Mongo", "Unknown", "unknown", false, false, false, false},
    {"API", "Unknown", "unknown", false, false, false, false},
    {"VORTEL_TS", "Unknown", "unknown", false, false, false, false},
    {"VORTEL_CFG", "Unknown", "unknown", false, false, false, false},
}};

// Input names in table order; the first match wins.
struct InputName {
  // Must be lower case, because the lookup compares it with lower-cased input.
  std::string_view name;
  DBType kind;
};
// Whole names are compared, so "mysql" does not hide "mysql8". There are 14 names for 13 kinds
// because Oracle has two.
constexpr std::array<InputName, 14> kInputNames = {{
    {"mysql", DBType::DS_MySQL},
    {"mysql8", DBType::DS_MySQL8},
    {"postgres", DBType::DS_Postgres},
    {"sqlserver", DBType::DS_SQLServer},
    {"oracle", DBType::DS_Oracle},
    {"oci8", DBType::DS_Oracle},
    {"sqlite3", DBType::DS_SQLite3},
    {"mariadb", DBType::DS_MariaDB},
    {"mysql8cte", DBType::DS_MySQL8CTE},
    {"access", DBType::DS_Access},
    {"mongo", DBType::DS_Mongo},
    {"api", DBType::DS_API},
    {"vortel_ts", DBType::DS_VORTEL_TS},
    {"vortel_cfg", DBType::DS_VORTEL_CFG},
}};

// The range check matters because a DBType can hold any int: 99 or -1 would otherwise index
// outside the array.
const KindInfo& Info(DBType t) {
  const int v = static_cast<int>(t);
  return (v >= 0 && v < static_cast<int>(kKinds.size())) ? kKinds[v] : kKinds[0];
}

// The upper bound must grow with the enumeration; a new kind 14 would be read as DS_Unknown until
// then.
DBType FromInteger(long long v) {
  return (v >= 1 && v <= 13) ? static_cast<DBType>(v) : DBType::DS_Unknown;
}

// Used only to word the error of DBTypeFromBson.
const char* BsonTypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "code with scope";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    case BSON_TYPE_MINKEY:
      return "min key";
    case BSON_TYPE_MAXKEY:
      return "max key";
    default:
      return "invalid";
  }
}

}  // namespace

std::string_view ToString(DBType t) {
  return Info(t).text;
}
std::string_view DriverName(DBType t) {
  return Info(t).driver;
}
std::string_view Dialect(DBType t) {
  return Info(t).dialect;
}
bool IsStandard(DBType t) {
  return Info(t).standard;
}
bool Easy(DBType t) {
  return Info(t).easy;
}
bool IsMySQL(DBType t) {
  return Info(t).mysql;
}
bool IsSQL(DBType t) {
  return Info(t).sql;
}

DBType DBTypeFromString(std::string_view text) {
  std::string lower(text);
  // Goes through unsigned char because std::tolower is undefined for negative char values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& in : kInputNames) {
    if (in.name == lower) return in.kind;
  }
  return DBType::DS_Unknown;
}

Result<DBType> DBTypeFromJson(const nlohmann::json& j) {
  if (j.is_null()) return DBTypeFromString("");
  if (j.is_string()) return DBTypeFromString(j.get_ref<const std::string&>());
  // False for floating-point values, so 1 gives DS_MySQL while 1.0 ends in the error below.
  if (j.is_number_integer()) {
    // Large unsigned values are settled before the conversion to a signed type, which could not
    // represent them all.
    if (j.is_number_unsigned() && j.get<unsigned long long>() > 13) return DBType::DS_Unknown;
    return FromInteger(j.get<long long>());
  }
  return Error::Plain(fmt::format("json: cannot read {} as DBType", j.type_name()));
}

Result<DBType> DBTypeFromBson(const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_UTF8) {
    return DBTypeFromString(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len));
  }
  // Only 32-bit integers are taken; a kind stored as a 64-bit integer or a double fails.
  if (v.value_type == BSON_TYPE_INT32) return FromInteger(v.value.v_int32);
  return Error::Plain(fmt::format("bson type {} cannot be parsed as DBType", BsonTypeName(v.value_type)));
}

void DBTypeToBson(DBType t, bson_value_t* out) {
  const std::string_view text = ToString(t);
  bson_value_t src{};
  src.value_type = BSON_TYPE_UTF8;
  // The const_cast only satisfies the field's type: src borrows the text from the static table,
  // and the copy below reads it without changing it.
  src.value.v_utf8.str = const_cast<char*>(text.data());
  src.value.v_utf8.len = static_cast<uint32_t>(text.size());
  // The copy gives *out its own string, which the caller must release. A value already held in
  // *out is not released here.
  bson_value_copy(&src, out);
}

void to_json(nlohmann::json& j, DBType t) {
  j = std::string(ToString(t));
}

void from_json(const nlohmann::json& j, DBType& t) {
  auto r = DBTypeFromJson(j);
  // Checked before t is assigned, so a failed read leaves t as it was.
  if (!r.ok()) {
    throw nlohmann::json::type_error::create(302, r.error().Text(), &j);
  }
  t = *r;
}

}  // namespace ds
