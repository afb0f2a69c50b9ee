/*
 * Turns nlohmann::json values into script values and back, and renders script values and
 * exceptions as text. Both directions recurse and count depth from 0 at the top, so a value at
 * depth 1001 is refused. Going in, failure is a false return; coming out, a script exception is
 * taken off the context and handed on as an Error. Reading script objects can run script code
 * (getters, toISOString, toJSON), which may throw or set off a garbage collection.
 */
#include "script/detail/js_value.h"

#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/BigInt.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Exception.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <js/experimental/TypedData.h>
#include <jsfriendapi.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ds::script::detail {

namespace {

// Bounds the native recursion of both directions, since each level of nesting costs C++ stack.
constexpr int kMaxDepth = 1000;

bool IsAscii(const std::string& s) {
  for (const unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ASCII texts (most keys and many values) are copied as Latin-1, which skips the UTF-8 decoding.
JSString* NewString(JSContext* cx, const std::string& s) {
  // Below 0x80 Latin-1 and UTF-8 agree; above they part: the bytes C3 A9 would come out as two
  // characters instead of é.
  return IsAscii(s) ? JS_NewStringCopyN(cx, s.data(), s.size())
                    : JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
}

bool ToJsAt(JSContext* cx, const nlohmann::json& v, JS::MutableHandleValue out, int depth) {
  using T = nlohmann::json::value_t;
  if (depth > kMaxDepth) {
    JS_ReportErrorUTF8(cx, "value nested too deeply");
    return false;
  }
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out.setNull();
      return true;
    case T::boolean:
      out.setBoolean(v.get<bool>());
      return true;
    case T::number_integer:
      // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      out.setNumber(static_cast<double>(v.get<std::int64_t>()));
      return true;
    case T::number_unsigned:
      out.setNumber(static_cast<double>(v.get<std::uint64_t>()));
      return true;
    case T::number_float:
      out.setDouble(v.get<double>());
      return true;
    case T::string: {
      JSString* str = NewString(cx, v.get_ref<const std::string&>());
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case T::binary: {
      const auto& bytes = v.get_binary();
      JS::RootedObject buf(cx, JS::NewArrayBuffer(cx, bytes.size()));
      if (!buf) return false;
      if (!bytes.empty()) {
        bool shared = false;
        // The data pointer holds only as long as no collection moves or frees the buffer; nogc
        // marks the stretch where none may happen.
        JS::AutoCheckCannotGC nogc;
        std::memcpy(JS::GetArrayBufferData(buf, &shared, nogc), bytes.data(), bytes.size());
      }
      out.setObject(*buf);
      return true;
    }
    case T::array: {
      // The elements first, then the array in one go: a dense array without a property set per index.
      JS::RootedValueVector elems(cx);
      // Reserving up front is what allows infallibleAppend below, which cannot grow the vector.
      if (!elems.reserve(v.size())) return false;
      JS::RootedValue elem(cx);
      for (const auto& e : v) {
        if (!ToJsAt(cx, e, &elem, depth + 1)) return false;
        elems.infallibleAppend(elem);
      }
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, elems));
      if (!arr) return false;
      out.setObject(*arr);
      return true;
    }
    case T::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue elem(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (const auto& [k, e] : v.items()) {
        key = IsAscii(k) ? JS_AtomizeStringN(cx, k.data(), k.size()) : NewString(cx, k);
        if (!key || !JS_StringToId(cx, key, &id)) return false;
        // Defined as own properties, as JSON.parse does: a member named "__proto__" stays a member
        // instead of replacing the object's prototype, and no setter up the chain runs.
        if (!ToJsAt(cx, e, &elem, depth + 1) || !JS_DefinePropertyById(cx, obj, id, elem, JSPROP_ENUMERATE))
          return false;
      }
      out.setObject(*obj);
      return true;
    }
  }
  out.setNull();
  return true;
}

nlohmann::json NumberJson(double d) {
  // Integral values inside the exactly representable range become integers.
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  // 3.0 becomes 3 and 2.5 stays a double. -0 stays a double because an integer would lose its
  // sign; NaN and the infinities stop at isfinite, as casting them to an integer is undefined.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kLimit && !(d == 0 && std::signbit(d))) {
    return static_cast<std::int64_t>(d);
  }
  return d;
}

nlohmann::json BytesJson(const std::uint8_t* data, std::size_t size) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(data, data + size));
}

struct FromJsState {
  JSContext* cx;
  std::vector<JSObject*> path;  // objects being converted, to find cycles (rooted by their holders)
};

Result<nlohmann::json> FromJsAt(FromJsState& st, JS::HandleValue v, int depth);

// Buffers, views and dates are leaves: they return before the cycle check and do not enter path.
// Arrays and other objects push themselves, convert their children through FromJsAt and pop at the
// end. An early error return skips the pop, which does not matter because the error ends the whole
// conversion.
Result<nlohmann::json> ObjectFromJs(FromJsState& st, JS::HandleObject obj, int depth) {
  JSContext* cx = st.cx;
  if (JS::IsArrayBufferObject(obj)) {
    size_t len = 0;
    bool shared = false;
    uint8_t* data = nullptr;
    JS::GetArrayBufferLengthAndData(obj, &len, &shared, &data);
    return BytesJson(data, len);
  }
  if (JS_IsArrayBufferViewObject(obj)) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    size_t len = JS_GetArrayBufferViewByteLength(obj);
    auto* data = static_cast<std::uint8_t*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
    return BytesJson(data, len);
  }
  bool is_date = false;
  if (!JS::ObjectIsDate(cx, obj, &is_date)) return Error::Plain(TakeExceptionText(cx));
  if (is_date) {
    JS::RootedValue iso(cx);
    // toISOString throws a RangeError for an invalid date; the exception is dropped so that it
    // does not surface in a later call.
    if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &iso) ||
        !iso.isString()) {
      JS_ClearPendingException(cx);
      return nlohmann::json(nullptr);  // an invalid date
    }
    return nlohmann::json(Utf8(cx, iso.toString()));
  }
  // path holds only the ancestors of obj, so a mere repeat is no cycle: [a, a] gives two copies of
  // a, while a.self = a fails.
  for (JSObject* seen : st.path) {
    if (seen == obj) return Error::Plain("cyclic value");
  }
  st.path.push_back(obj);
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return Error::Plain(TakeExceptionText(cx));
  nlohmann::json out;
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return Error::Plain(TakeExceptionText(cx));
    out = nlohmann::json::array();
    JS::RootedValue elem(cx);
    for (uint32_t i = 0; i < len; ++i) {
      // A hole normally reads as undefined and so becomes null, which keeps the positions: [1, ,
      // 3] gives [1, null, 3].
      if (!JS_GetElement(cx, obj, i, &elem)) return Error::Plain(TakeExceptionText(cx));
      DS_ASSIGN_OR_RETURN(auto e, FromJsAt(st, elem, depth + 1));
      out.push_back(std::move(e));
    }
  } else {
    out = nlohmann::json::object();
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    if (!JS_Enumerate(cx, obj, &ids)) return Error::Plain(TakeExceptionText(cx));
    JS::RootedValue key(cx), elem(cx);
    JS::RootedId id(cx);
    for (size_t i = 0; i < ids.length(); ++i) {
      id = ids[i];
      if (id.isSymbol()) continue;
      if (!JS_IdToValue(cx, id, &key) || !JS_GetPropertyById(cx, obj, id, &elem)) {
        return Error::Plain(TakeExceptionText(cx));
      }
      // Index-like keys are integer ids, so they need this step to become text: the key 5 comes
      // out as "5".
      JSString* key_str = JS::ToString(cx, key);
      if (!key_str) return Error::Plain(TakeExceptionText(cx));
      std::string name = Utf8(cx, key_str);
      // Here these drop the member, whereas in an array or at the top level FromJsAt turns them
      // into null.
      if (elem.isUndefined() || (elem.isObject() && JS::IsCallable(&elem.toObject())) || elem.isSymbol()) {
        continue;  // left out, as JSON leaves them out
      }
      DS_ASSIGN_OR_RETURN(auto e, FromJsAt(st, elem, depth + 1));
      out[name] = std::move(e);
    }
  }
  st.path.pop_back();
  return out;
}

Result<nlohmann::json> FromJsAt(FromJsState& st, JS::HandleValue v, int depth) {
  if (depth > kMaxDepth) return Error::Plain("value nested too deeply");
  if (v.isNullOrUndefined() || v.isSymbol()) return nlohmann::json(nullptr);
  if (v.isBoolean()) return nlohmann::json(v.toBoolean());
  if (v.isInt32()) return nlohmann::json(static_cast<std::int64_t>(v.toInt32()));
  if (v.isDouble()) return NumberJson(v.toDouble());
  if (v.isString()) return nlohmann::json(Utf8(st.cx, v.toString()));
  if (v.isBigInt()) {
    JS::BigInt* bi = v.toBigInt();
    std::int64_t i = 0;
    std::uint64_t u = 0;
    // Signed first, then unsigned, then double: 2^63 misses int64 but fits uint64; 2^64 fits
    // neither and comes out as a floating-point number.
    if (JS::BigIntFits(bi, &i)) return nlohmann::json(i);
    if (JS::BigIntFits(bi, &u)) return nlohmann::json(u);
    return nlohmann::json(JS::BigIntToNumber(bi));
  }
  if (v.isObject()) {
    JS::RootedObject obj(st.cx, &v.toObject());
    if (JS::IsCallable(obj)) return nlohmann::json(nullptr);
    return ObjectFromJs(st, obj, depth);
  }
  return nlohmann::json(nullptr);
}

}  // namespace

bool ToJs(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out) {
  return ToJsAt(cx, value, out, 0);
}

Result<nlohmann::json> FromJs(JSContext* cx, JS::HandleValue value) {
  FromJsState st{cx, {}};
  return FromJsAt(st, value, 0);
}

std::string Utf8(JSContext* cx, JSString* str) {
  JS::RootedString s(cx, str);
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  // An encoding failure gives an empty string and clears the exception, so callers cannot tell it
  // from an empty text.
  if (!chars) {
    JS_ClearPendingException(cx);
    return {};
  }
  return chars.get();
}

namespace {
// JS_Stringify may deliver its output in pieces, so each call appends; returning false would abort
// it.
bool AppendJson(const char16_t* buf, uint32_t len, void* data) {
  auto* out = static_cast<std::u16string*>(data);
  out->append(buf, len);
  return true;
}
}  // namespace

std::string DisplayText(JSContext* cx, JS::HandleValue value) {
  if (value.isString()) return Utf8(cx, value.toString());
  if (value.isObject() && !JS::IsCallable(&value.toObject())) {
    std::u16string json;
    JS::RootedValue v(cx, value);
    if (JS_Stringify(cx, &v, nullptr, JS::NullHandleValue, AppendJson, &json) && !json.empty()) {
      JSString* s = JS_NewUCStringCopyN(cx, json.data(), json.size());
      if (s) return Utf8(cx, s);
    }
    // A cyclic object or a throwing toJSON ends up here; with the exception cleared, the ToString
    // below can still give a text such as [object Object].
    JS_ClearPendingException(cx);
  }
  JSString* s = JS::ToString(cx, value);
  // ToString throws for symbols, and a script's own toString can throw too.
  if (!s) {
    JS_ClearPendingException(cx);
    return "<unprintable>";
  }
  return Utf8(cx, s);
}

std::string TakeExceptionText(JSContext* cx) {
  // A run ended by Interrupt leaves no exception pending, so the text is empty and the reason is
  // in EngineState::failure.
  if (!JS_IsExceptionPending(cx)) return {};
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) return "unknown error";
  // Cleared before the text is built, or the property reads and conversions below would run with
  // an exception already pending.
  JS_ClearPendingException(cx);
  std::string text;
  if (exc.isObject()) {
    JS::RootedObject obj(cx, &exc.toObject());
    // Null for a thrown value that is not an Error object, as in throw "x"; DisplayText below
    // renders those.
    if (JSErrorReport* report = JS_ErrorFromException(cx, obj)) {
      JS::RootedValue name(cx);
      text = report->message().c_str() ? report->message().c_str() : "";
      if (JS_GetProperty(cx, obj, "name", &name) && name.isString())
        text = Utf8(cx, name.toString()) + ": " + text;
      JS_ClearPendingException(cx);
      if (report->filename && report->lineno > 0) {
        text += fmt::format(" ({}:{}:{})", report->filename, report->lineno, report->column + 1);
      }
      return text;
    }
  }
  text = DisplayText(cx, exc);
  JS_ClearPendingException(cx);
  return text;
}

}  // namespace ds::script::detail
