// Conversion between plain values (nlohmann::json; binary for byte sequences) and script values.
// Runs on the engine's thread, inside its realm.
#pragma once

#include <jsapi.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace ds::script::detail {

// False with an exception pending when the engine cannot allocate the value.
bool ToJs(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out);

// Objects become key-value objects, arrays lists, integral numbers integers, other numbers
// floating-point numbers, ArrayBuffers and typed arrays byte sequences, Dates their ISO text,
// BigInts integers; undefined, functions and symbols become null. Fails on cycles and on values
// nested deeper than 1000 levels, or when a getter throws.
Result<nlohmann::json> FromJs(JSContext* cx, JS::HandleValue value);

// The text of a value as logs show it: strings as they are, objects and arrays as JSON, the rest in
// their script text form.
std::string DisplayText(JSContext* cx, JS::HandleValue value);

// The pending exception as text (clearing it); empty when none is pending.
std::string TakeExceptionText(JSContext* cx);

// UTF-8 of a script string.
std::string Utf8(JSContext* cx, JSString* str);

}  // namespace ds::script::detail
