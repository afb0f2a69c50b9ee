/*
 * Converts dataset field types between the enumeration, their lower-case names and JSON. A text or
 * number that names no type becomes FT_String; only JSON that is neither string nor number is an
 * error. Output is by name, and ParseBIType accepts each of those names, so a type from 0 to 6
 * reads back unchanged.
 */
#include "model/bi_type.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

namespace ds::model {

std::string_view BITypeName(BIType t) {
  static constexpr std::array<std::string_view, 7> kNames = {"string", "time",     "int",   "float",
                                                             "bool",   "location", "binary"};
  const int v = static_cast<int>(t);
  return v >= 1 && v <= 6 ? kNames[v] : kNames[0];
}

BIType ParseBIType(std::string_view text) {
  std::string s(text);
  // The cast is needed because std::tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only a single digit counts: "3" gives FT_Float, while "7" and "03" fall through to FT_String.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '6') return static_cast<BIType>(s[0] - '0');
  if (s == "int") return FT_Int;
  if (s == "bool") return FT_Bool;
  if (s == "time") return FT_Time;
  if (s == "float") return FT_Float;
  if (s == "binary") return FT_Binary;
  if (s == "location") return FT_Location;
  return FT_String;
}

Result<BIType> BITypeFromJson(const nlohmann::json& j) {
  if (j.is_string()) return ParseBIType(j.get_ref<const std::string&>());
  if (j.is_number_integer() || j.is_number_unsigned()) {
    const long long v = j.is_number_unsigned() && j.get<unsigned long long>() > 6 ? 0 : j.get<long long>();
    return v >= 1 && v <= 6 ? static_cast<BIType>(v) : FT_String;
  }
  if (j.is_number_float()) {
    // A fractional number cannot name a type; whole numbers are read like integers.
    const double d = j.get<double>();
    // 3.0 equals v = 3 and gives FT_Float; 2.5 equals no v.
    for (int v = 1; v <= 6; ++v)
      if (d == v) return static_cast<BIType>(v);
    return FT_String;
  }
  return Error::Plain("cannot read a BI type from a JSON " + std::string(j.type_name()));
}

void to_json(nlohmann::json& j, const BIType& t) {
  j = std::string(BITypeName(t));
}

void from_json(const nlohmann::json& j, BIType& t) {
  auto r = BITypeFromJson(j);
  if (!r.ok()) throw nlohmann::json::type_error::create(302, r.error().Text(), &j);
  t = *r;
}

}  // namespace ds::model
