// A typed cell of a result row, or a bound argument, of any database this service talks to (the
// metadata database and external sources alike): null, integer, float, boolean, text, bytes or a
// point in time. Plain value type; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/time_text.h"

namespace ds::sqldb {

using Bytes = std::vector<std::uint8_t>;
using Time = ds::Time;

// The order of the alternatives is part of the interface (callers switch on index()).
using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string, Bytes, Time>;

enum class ValueKind { kNull = 0, kInt, kFloat, kBool, kText, kBytes, kTime };

inline ValueKind KindOf(const Value& v) {
  return static_cast<ValueKind>(v.index());
}
inline bool IsNull(const Value& v) {
  return v.index() == 0;
}

// The name of a cell's type as error texts show it ("unsupported type %T").
inline const char* TypeName(const Value& v) {
  static constexpr const char* kNames[] = {"null", "int64", "float64", "bool", "string", "bytes", "time"};
  return kNames[v.index()];
}

}  // namespace ds::sqldb
