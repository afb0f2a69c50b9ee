// BI value type of a dataset field and its text forms. Plain values; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ds::model {

enum BIType : int {
  FT_String = 0,  // default
  FT_Time = 1,
  FT_Int = 2,
  FT_Float = 3,
  FT_Bool = 4,
  FT_Location = 5,
  FT_Binary = 6,
};

// "string", "time", "int", "float", "bool", "location", "binary"; any value outside 1..6 is "string".
std::string_view BITypeName(BIType t);
inline std::string_view BITypeName(int t) {
  return BITypeName(static_cast<BIType>(t));
}

// The name rule: lower-cased; "0".."6" give that value; the six names give theirs; anything else 0.
BIType ParseBIType(std::string_view text);

// Measures are the values 2 to 5: int, float, bool and location.
inline bool IsMeasure(BIType t) {
  return t >= FT_Int && t <= FT_Location;
}

// JSON input: a string by the name rule; a number 1..6 as is, any other number 0; anything else fails.
Result<BIType> BITypeFromJson(const nlohmann::json& j);
// Stored form is the name; reading applies the name rule (text and byte strings alike).
inline std::string BITypeToStored(BIType t) {
  return std::string(BITypeName(t));
}
inline BIType BITypeFromStored(std::string_view stored) {
  return ParseBIType(stored);
}

// nlohmann adapters (JSON output is the name, never the number). from_json throws
// nlohmann::json::type_error for a value that is neither string nor number.
void to_json(nlohmann::json& j, const BIType& t);
void from_json(const nlohmann::json& j, BIType& t);

}  // namespace ds::model
