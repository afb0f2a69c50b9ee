// The host objects scripts see besides the libraries. Scripts get no file or network access: the
// only file they can reach is a library in the packages folder, through require.
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/BigInt.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "script/detail/crc.h"
#include "script/detail/engine_state.h"
#include "script/detail/js_value.h"
#include "script/errors.h"

namespace ds::script::detail {

namespace {

std::string JoinArgs(JSContext* cx, const JS::CallArgs& args) {
  std::string out;
  for (unsigned i = 0; i < args.length(); ++i) {
    if (i) out += ' ';
    out += DisplayText(cx, args[i]);
  }
  return out;
}

// One native per level, the level being fixed at compile time. A sink gets the lines of every
// level; the service log gets only the enabled ones, and for the others the arguments are not even
// converted to text.
template <log::Level kLevel>
bool LogNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  EngineState* st = StateOf(cx);
  if (st->log_sink) {
    st->log_sink(kLevel, JoinArgs(cx, args));
  } else if (log::Enabled(kLevel)) {
    log::Write(kLevel, nullptr, JoinArgs(cx, args));
  }
  args.rval().setUndefined();
  return true;
}

bool SleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  double ms = 0;
  if (args.length() > 0 && !JS::ToNumber(cx, args[0], &ms)) return false;
  args.rval().setUndefined();
  // Written as a negation so that NaN, as from SleepMill("x"), also returns at once.
  if (!(ms > 0)) return true;
  EngineState* st = StateOf(cx);
  // Kept in floating point for the comparison, since 1e300 ms would not fit the clock's integer
  // duration. Only a time before the deadline reaches the cast further down.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(ms);
  // The pause never outlasts the run's time limit.
  if (until >= st->deadline) {
    // With 2 s left, SleepMill(5000) sleeps those 2 s and then ends the run as timed out.
    std::this_thread::sleep_until(st->deadline);
    return Interrupt(cx, errors::Run(kTimedOut));
  }
  std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(until));
  return true;
}

// ---- crc ----

bool GetNumberProperty(JSContext* cx, JS::HandleObject obj, const char* name, long long* out) {
  // False means the property read threw. A missing or non-numeric property is no failure but gives
  // -1, which BufferBytes refuses as out of range.
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) return false;
  *out = -1;
  if (v.isNumber()) {
    double d = v.toNumber();
    if (std::isfinite(d)) *out = static_cast<long long>(d);
  }
  return true;
}

// The bytes of a byte buffer: `buffer` (an ArrayBuffer) from `offset` for `length` bytes.
bool BufferBytes(JSContext* cx, JS::HandleValue data, std::vector<std::uint8_t>* bytes) {
  if (!data.isObject()) return Interrupt(cx, errors::NotObject());
  JS::RootedObject obj(cx, &data.toObject());
  JS::RootedValue buffer(cx);
  if (!JS_GetProperty(cx, obj, "buffer", &buffer)) return false;
  if (buffer.isUndefined()) return Interrupt(cx, errors::NoBuffer());
  if (!buffer.isObject() || !JS::IsArrayBufferObject(&buffer.toObject())) {
    return Interrupt(cx, errors::NotArrayBuffer());
  }
  long long offset = -1, length = -1;
  if (!GetNumberProperty(cx, obj, "offset", &offset) || !GetNumberProperty(cx, obj, "length", &length))
    return false;
  // Size and pointer are fetched only after the property reads, because those can run getters that
  // detach the buffer or set off a collection.
  JSObject* ab = &buffer.toObject();
  size_t size = 0;
  bool shared = false;
  uint8_t* raw = nullptr;
  JS::GetArrayBufferLengthAndData(ab, &size, &shared, &raw);
  // In a 16-byte buffer, offset 8 with length 8 passes and length 9 does not. Negative values are
  // ruled out before the casts, and two non-negative long longs cannot overflow the unsigned sum.
  // The offset must lie inside the buffer, so an empty buffer is refused even for length 0.
  if (offset < 0 || length < 0 || static_cast<unsigned long long>(offset) >= size ||
      static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(length) > size) {
    return Interrupt(cx, errors::OutOfRange(offset, length));
  }
  // A copy, so script code that PolynomialArg may run afterwards (a valueOf, say) cannot change
  // the bytes being summed.
  bytes->assign(raw + offset, raw + offset + length);
  return true;
}

// Separates an argument without any `buffer`, refused here with its text in the message, from a
// malformed one, which BufferBytes reports. The lookup includes the prototype chain, so a plain
// Uint8Array gets past this check, but as it has no `offset` it is then refused as out of range.
bool BufferArg(JSContext* cx, const JS::CallArgs& args, std::vector<std::uint8_t>* bytes) {
  JS::RootedValue data(cx, args.get(0));
  bool has_buffer = false;
  if (data.isObject()) {
    JS::RootedObject obj(cx, &data.toObject());
    if (!JS_HasProperty(cx, obj, "buffer", &has_buffer)) return false;
  }
  if (!has_buffer) {
    return Interrupt(cx,
                     Error::Plain(fmt::format("data 参数不是有效的 Buffer 对象, {}", DisplayText(cx, data))));
  }
  return BufferBytes(cx, data, bytes);
}

// The polynomial as an unsigned integer; BigInts carry 64-bit polynomials exactly.
bool PolynomialArg(JSContext* cx, const JS::CallArgs& args, std::uint64_t* poly) {
  JS::HandleValue v = args.get(1);
  // ToBigUint64 keeps the low 64 bits, so -1n gives all 64 bits set.
  if (v.isBigInt()) {
    *poly = JS::ToBigUint64(v.toBigInt());
    return true;
  }
  // NaN stands for no polynomial: a missing or null argument leaves it in place, and text that is
  // no number converts to it. Text such as "0x1021" converts to 4129.
  double d = std::nan("");
  if (!v.isNullOrUndefined() && !JS::ToNumber(cx, v, &d)) return false;
  if (std::isnan(d)) return Interrupt(cx, Error::Plain("无效的二项式"));
  d = std::trunc(d);
  // Casting a double outside the target's range is undefined in C++, hence the bounds. Negative
  // values go through int64 to wrap in two's complement: -1 gives all 64 bits set. What fits
  // neither range, such as 2^64 or an infinity, becomes 0.
  if (d >= 0 && d < 18446744073709551616.0) {
    *poly = static_cast<std::uint64_t>(d);
  } else if (d < 0 && d >= -9223372036854775808.0) {
    *poly = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
  } else {
    *poly = 0;
  }
  return true;
}

template <int kBits>
bool ChecksumNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::vector<std::uint8_t> bytes;
  std::uint64_t poly = 0;
  if (!BufferArg(cx, args, &bytes) || !PolynomialArg(cx, args, &poly)) return false;
  // The narrowing casts keep the low bits of the polynomial: 0x11021 reaches Checksum16 as 0x1021.
  if constexpr (kBits == 16) {
    args.rval().setInt32(Checksum16(bytes.data(), bytes.size(), static_cast<std::uint16_t>(poly)));
  } else if constexpr (kBits == 32) {
    args.rval().setNumber(Checksum32(bytes.data(), bytes.size(), static_cast<std::uint32_t>(poly)));
  } else {
    // A Number cannot hold every 64-bit value; a BigInt keeps the checksum exact.
    JS::BigInt* bi = JS::NumberToBigInt(cx, Checksum64(bytes.data(), bytes.size(), poly));
    if (!bi) return false;
    args.rval().setBigInt(bi);
  }
  return true;
}

bool ChecksumModbusNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::vector<std::uint8_t> bytes;
  if (!BufferArg(cx, args, &bytes)) return false;
  args.rval().setInt32(ChecksumModbus(bytes.data(), bytes.size()));
  return true;
}

// ---- require ----

// Only bare library names ("lodash", "./lodash.js", "packages/lodash") are accepted: a name can
// never leave the packages folder.
bool ModuleFileName(std::string name, std::string* file) {
  if (name.rfind("./", 0) == 0) name = name.substr(2);
  // A scoped npm name ("@formulajs/formulajs") is bundled under its last part.
  if (name.rfind("@", 0) == 0 && name.find('/') == name.rfind('/')) name = name.substr(name.find('/') + 1);
  if (name.rfind("packages/", 0) == 0) name = name.substr(9);
  // The prefixes are gone by now: "packages/lodash" is "lodash" and "@formulajs/formulajs" is
  // "formulajs", which become lodash.js and formulajs.js.
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".js") != 0) name += ".js";
  // The leading dot refuses "../x" and also an empty name, which has become ".js" above. A
  // separator that is still there, as in "a/b" or "@a/b/c", is refused as well.
  if (name.empty() || name[0] == '.' || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  *file = name;
  return true;
}

bool ModuleText(const EngineState& st, const std::string& file, std::string* text) {
  for (const auto& lib : st.libraries->files) {
    if (lib.name == "packages/" + file) {
      *text = lib.text;
      return true;
    }
  }
  // Files in the folder that are not among the loaded libraries can still be required; they are
  // read from disk.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::path(st.libraries->dir) / file;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Resolves the name to a file, then returns the cached exports or runs the file as a function body
// and caches what it returns. An argument that is not a string counts as an empty name. An unknown
// module raises an ordinary exception that scripts can catch, unlike unusable crc arguments, which
// end the run.
bool Require(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  EngineState* st = StateOf(cx);
  std::string name = args.get(0).isString() ? Utf8(cx, args[0].toString()) : std::string();
  std::string file, text;
  if (!ModuleFileName(name, &file) || !ModuleText(*st, file, &text)) {
    JS_ReportErrorUTF8(cx, "Cannot find module '%s'", name.c_str());
    return false;
  }
  JS::RootedObject cache(cx, *st->modules);
  bool cached = false;
  // Keyed by the resolved file name, so require("lodash") and require("./lodash.js") share one
  // entry.
  if (!JS_HasProperty(cx, cache, file.c_str(), &cached)) return false;
  if (cached) return JS_GetProperty(cx, cache, file.c_str(), args.rval());

  // CommonJS: the file is the body of a function of (exports, require, module, __filename,
  // __dirname); bundles made with a global name hand their exports back through __ds_exports.
  text = "var __ds_exports; " + text +
         "\n;return typeof __ds_exports !== 'undefined' ? __ds_exports : module.exports;";
  // The newline ahead of the added return keeps a closing // comment of the file from swallowing
  // it. The source is borrowed, so text must stay unchanged until compilation is done.
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::CompileOptions opts(cx);
  std::string label = "packages/" + file;
  opts.setFileAndLine(label.c_str(), 1);
  static const char* kArgNames[] = {"exports", "require", "module", "__filename", "__dirname"};
  JS::RootedObjectVector env(cx);
  // The empty env leaves the body only the global scope around it. The names in kArgNames pair by
  // position with fargs below.
  JS::RootedFunction fn(cx, JS::CompileFunction(cx, env, opts, "module", 5, kArgNames, src));
  if (!fn) return false;

  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  if (!exports || !module) return false;
  JS::RootedValue exports_v(cx, JS::ObjectValue(*exports));
  if (!JS_SetProperty(cx, module, "exports", exports_v)) return false;
  JS::RootedValueArray<5> fargs(cx);
  fargs[0].setObject(*exports);
  // Hands the module this same require function. The callee must be read before args.rval() is
  // set, because the return value takes over its slot.
  fargs[1].set(args.calleev());
  fargs[2].setObject(*module);
  JSString* fname = JS_NewStringCopyZ(cx, label.c_str());
  JSString* dname = JS_NewStringCopyZ(cx, "packages");
  if (!fname || !dname) return false;
  fargs[3].setString(fname);
  fargs[4].setString(dname);
  JS::RootedValue result(cx);
  if (!JS_CallFunction(cx, nullptr, fn, fargs, &result)) return false;
  // Stored only once the body has returned, so a file that threw is run anew by the next require.
  if (!JS_SetProperty(cx, cache, file.c_str(), result)) return false;
  args.rval().set(result);
  return true;
}

bool DefineObject(JSContext* cx, JS::HandleObject global, const char* name, const JSFunctionSpec* fns) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  return obj && JS_DefineFunctions(cx, obj, fns) &&
         JS_DefineProperty(cx, global, name, obj, JSPROP_ENUMERATE);
}

// In these tables the number after the native is the length scripts see on the function, not a
// check on the arguments. JS_FS_END is where JS_DefineFunctions stops.
const JSFunctionSpec kConsole[] = {
    JS_FN("log", LogNative<log::Level::kInfo>, 0, 0),    JS_FN("info", LogNative<log::Level::kInfo>, 0, 0),
    JS_FN("warn", LogNative<log::Level::kWarn>, 0, 0),   JS_FN("error", LogNative<log::Level::kError>, 0, 0),
    JS_FN("debug", LogNative<log::Level::kDebug>, 0, 0), JS_FS_END};
const JSFunctionSpec kLogger[] = {JS_FN("Debug", LogNative<log::Level::kDebug>, 0, 0),
                                  JS_FN("Info", LogNative<log::Level::kInfo>, 0, 0),
                                  JS_FN("Warn", LogNative<log::Level::kWarn>, 0, 0),
                                  JS_FN("Error", LogNative<log::Level::kError>, 0, 0), JS_FS_END};
const JSFunctionSpec kApilib[] = {JS_FN("SleepMill", SleepMill, 1, 0), JS_FS_END};
const JSFunctionSpec kCrc[] = {JS_FN("checksum16", ChecksumNative<16>, 2, 0),
                               JS_FN("checksum32", ChecksumNative<32>, 2, 0),
                               JS_FN("checksum64", ChecksumNative<64>, 2, 0),
                               JS_FN("checksumModbus", ChecksumModbusNative, 1, 0), JS_FS_END};

}  // namespace

// Needs the context's private data set beforehand, since StateOf reads the engine's state from it.
bool DefineNatives(JSContext* cx, JS::HandleObject global) {
  EngineState* st = StateOf(cx);
  JSObject* modules = JS_NewPlainObject(cx);
  if (!modules) return false;
  // Require uses this object long after the call, so it needs a root that outlasts the stack
  // frame. It is not defined on the global, which keeps the cache out of scripts' direct reach.
  st->modules = std::make_unique<JS::PersistentRootedObject>(cx, modules);
  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  // The chain stops at the first failure and leaves that exception pending. The properties are not
  // read-only, so a script can replace these globals.
  return state && JS_DefineProperty(cx, global, "_state", state, JSPROP_ENUMERATE) &&
         DefineObject(cx, global, "console", kConsole) && DefineObject(cx, global, "logger", kLogger) &&
         DefineObject(cx, global, "apilib", kApilib) && DefineObject(cx, global, "crc", kCrc) &&
         JS_DefineFunction(cx, global, "require", Require, 1, JSPROP_ENUMERATE);
}

}  // namespace ds::script::detail
