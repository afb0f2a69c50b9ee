/*
 * Builds connection strings from database settings and converts the settings to and from JSON. One
 * function formats the string for both the real and the masked form, and Equal compares settings
 * through the real one. Writing leaves out empty members and reading leaves members of absent keys
 * at their defaults, so the two directions fit together. Readers report failures as an Error
 * naming the key; from_json rethrows it as an exception of the JSON library.
 */
#include "model/db_settings.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/json_error.h"
#include "common/json_text.h"

namespace ds {
namespace {

constexpr char kDefaultAccessDriver[] = "Microsoft Access Driver (*.mdb, *.accdb)";
// The fixed length does not show how long the real password is.
constexpr char kPasswordMask[] = "******";

// The password is a parameter so that DSN and MaskedDSN cannot drift apart in format. For MySQL,
// user u, password p, ip h, port 3306 and db_name d give
// "u:p@tcp(h:3306)/d?charset=utf8&parseTime=true".
std::string BuildDSN(const DBSettings& s, const std::string& password) {
  switch (s.driver_type) {
    case DBType::DS_MySQL:
    case DBType::DS_MySQL8:
    case DBType::DS_MariaDB:
    case DBType::DS_MySQL8CTE:
      return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8&parseTime=true", s.username, password, s.ip,
                         s.port, s.db_name);
    case DBType::DS_Postgres:
      return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", s.ip, s.port,
                         s.username, password, s.db_name);
    case DBType::DS_SQLServer:
      return fmt::format("server={};port={};user id={};password={};database={}", s.ip, s.port, s.username,
                         password, s.db_name);
    case DBType::DS_Oracle:
      return fmt::format("oracle://{}:{}@{}:{}/{}", s.username, password, s.ip, s.port, s.oracle_server_name);
    case DBType::DS_SQLite3:
      // The path is the whole string; user name and password play no part, so the masked form is
      // identical.
      return s.file_path;
    case DBType::DS_Access:
      // In the format string doubled braces are literal ones, so {{{}}} writes the driver name
      // inside a single pair of braces.
      return fmt::format("DRIVER={{{}}};DBQ={};UID={};PWD={};",
                         s.access_driver.empty() ? kDefaultAccessDriver : s.access_driver, s.access_dbq,
                         s.username, password);
    case DBType::DS_Mongo:
      // The path is fixed and db_name is not used, so Mongo settings that differ only in db_name
      // have equal DSNs.
      return fmt::format("mongodb://{}:{}@{}:{}/admin", s.username, password, s.ip, s.port);
    default:
      return "N/A";
  }
}

// Reads one optional key into *out. An absent or null key succeeds and leaves *out as it was,
// which is how the defaults of DBSettings survive.
template <typename T>
Status ReadKey(const nlohmann::json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  // bool is excluded because std::is_integral_v is true for it as well.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // A number the member cannot hold is refused: the reader would wrap or cut it into another value
    // (a port of 99999999999999999999 became -2147483648).
    if (it->is_number()) {
      using Limits = std::numeric_limits<T>;
      bool fits = false;
      // Tested first because is_number_integer is also true for unsigned numbers. Comparing as
      // 64-bit unsigned avoids a wrap: 3000000000 exceeds 2147483647 and is refused for an int.
      if (it->is_number_unsigned()) {
        fits = it->template get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max());
      } else if (it->is_number_integer()) {
        const std::int64_t n = it->template get<std::int64_t>();
        fits = n >= static_cast<std::int64_t>(Limits::min()) && n <= static_cast<std::int64_t>(Limits::max());
      } else {
        const double d = it->template get<double>();
        // 3306.0 passes and 3306.5 does not. Integers too large for 64 bits also arrive here,
        // since the parser stores them as doubles.
        fits = std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(Limits::min()) &&
               d <= static_cast<double>(Limits::max());
      }
      if (!fits) {
        return Error::Plain(fmt::format("setting.{}: {} is not a whole number from {} to {}", key, it->dump(),
                                        Limits::min(), Limits::max()));
      }
    }
  }
  try {
    *out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Error::Plain(fmt::format("setting.{}: {}", key, JsonErrorText(e)));
  }
  return Ok();
}

}  // namespace

std::string DBSettings::DSN() const {
  return BuildDSN(*this, password);
}

std::string DBSettings::MaskedDSN() const {
  return BuildDSN(*this, password.empty() ? "" : kPasswordMask);
}

bool DBSettings::Equal(const DBSettings& other) const {
  // The kind is compared too because MySQL and MySQL8 build the same string from the same fields.
  // HasDSN keeps two kinds without a DSN from matching on their shared "N/A".
  return driver_type == other.driver_type && HasDSN() && DSN() == other.DSN();
}

bool DBSettings::IsBlank() const {
  return driver_type == DBType::DS_Unknown && port == 0 && username.empty() && password.empty() &&
         ip.empty() && db_name.empty() && file_path.empty() && oracle_server_name.empty() && schema.empty() &&
         access_driver.empty() && access_dbq.empty();
}

// A new member needs a line here and one in DBSettingsFromJson, or it is lost when settings are
// stored and read back.
nlohmann::json DBSettings::ToMap() const {
  nlohmann::json m = nlohmann::json::object();
  m["driverType"] = driver_type;
  auto put = [&m](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  put("username", username);
  put("password", password);
  put("ip", ip);
  // Port 0 stands for unset; the reader restores it by leaving the default in place.
  if (port != 0) m["port"] = port;
  put("dbName", db_name);
  put("filePath", file_path);
  put("oracleServerName", oracle_server_name);
  put("schema", schema);
  put("accessDriver", access_driver);
  put("accessDbq", access_dbq);
  put("inputScript", input_script);
  put("outputScript", output_script);
  return m;
}

std::string DBSettings::ToJsonText() const {
  return ToMap().dump();
}

Result<DBSettings> DBSettingsFromJson(const nlohmann::json& j) {
  DBSettings s;
  // Null means no settings and succeeds with the defaults; other values that are not objects fail.
  if (j.is_null()) return s;
  if (!j.is_object()) return Error::Plain(fmt::format("json: cannot read {} as DBSettings", j.type_name()));
  if (auto it = j.find("driverType"); it != j.end()) {
    DS_ASSIGN_OR_RETURN(s.driver_type, DBTypeFromJson(*it));
  }
  DS_RETURN_IF_ERROR(ReadKey(j, "username", &s.username));
  DS_RETURN_IF_ERROR(ReadKey(j, "password", &s.password));
  DS_RETURN_IF_ERROR(ReadKey(j, "ip", &s.ip));
  DS_RETURN_IF_ERROR(ReadKey(j, "port", &s.port));
  DS_RETURN_IF_ERROR(ReadKey(j, "dbName", &s.db_name));
  DS_RETURN_IF_ERROR(ReadKey(j, "filePath", &s.file_path));
  DS_RETURN_IF_ERROR(ReadKey(j, "oracleServerName", &s.oracle_server_name));
  DS_RETURN_IF_ERROR(ReadKey(j, "schema", &s.schema));
  DS_RETURN_IF_ERROR(ReadKey(j, "accessDriver", &s.access_driver));
  DS_RETURN_IF_ERROR(ReadKey(j, "accessDbq", &s.access_dbq));
  DS_RETURN_IF_ERROR(ReadKey(j, "inputScript", &s.input_script));
  DS_RETURN_IF_ERROR(ReadKey(j, "outputScript", &s.output_script));
  return s;
}

Result<DBSettings> DBSettingsFromJsonText(std::string_view text) {
  auto j = ParseJsonOrDiscarded(text);
  // Must come before the conversion, which would report unparsable text as a wrong JSON type.
  if (j.is_discarded()) return Error::Plain("invalid character in settings JSON text");
  return DBSettingsFromJson(j);
}

void to_json(nlohmann::json& j, const DBSettings& s) {
  j = s.ToMap();
}

void from_json(const nlohmann::json& j, DBSettings& s) {
  auto r = DBSettingsFromJson(j);
  // Throwing before the assignment leaves s unchanged on failure. The type is one that callers
  // catching nlohmann::json::exception already handle.
  if (!r.ok()) throw nlohmann::json::type_error::create(302, r.error().Text(), &j);
  s = std::move(r).value();
}

}  // namespace ds
