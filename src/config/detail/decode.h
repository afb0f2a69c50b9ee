// Decoding a lower-cased configuration tree into the records of config.h, member by member.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"

namespace ds::config::detail {

// Tells records from other member types by whether Visit() can be called on them, which selects
// the DecodeValue() overloads for nested records and lists of records.
template <typename T, typename = void>
struct IsRecord : std::false_type {};
// Stands in for a real visitor in the check below, which is never evaluated, so the body can stay
// empty.
struct NullVisitor {
  template <typename U>
  void operator()(const char*, U&) {}
};
template <typename T>
struct IsRecord<T, std::void_t<decltype(std::declval<T&>().Visit(std::declval<NullVisitor&>()))>>
    : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

std::string ToLower(std::string s);
// Go-style durations ("300ms", "1m30s", "2h"); a bare number is seconds. Result in seconds.
bool ParseDurationSeconds(const std::string& text, double* out);
// Writes *out only when the text is recognised.
bool ParseBool(const std::string& text, bool* out);
// Gives a string without quotes and null as empty text; objects and arrays come out as JSON, which
// error messages rely on.
std::string ScalarText(const nlohmann::json& v);
std::vector<std::string> SplitList(const std::string& text);

// Visitor that fills a record from the tree node it was given; the first error is kept.
struct Decoder {
  // A reference, not a copy: the tree must outlive the decoder.
  const nlohmann::json& node;
  std::string path;
  std::string error;

  Decoder(const nlohmann::json& n, std::string p) : node(n), path(std::move(p)) {}

  template <typename T>
  void operator()(const char* name, T& value) {
    // After the first error the remaining members are skipped and keep the values they had.
    if (!error.empty() || !node.is_object()) return;
    // Only the member name is lowered here, so the tree's keys must already be lower case:
    // "MaxRows" is looked up as "maxrows".
    auto it = node.find(ToLower(name));
    // An absent or null key leaves the member's default in place, which is how defaults such as
    // MaxRows = 1000 survive.
    if (it == node.end() || it->is_null()) return;
    std::string full = path.empty() ? name : path + "." + name;
    // The member's type picks the overload; a member of a new type needs its own DecodeValue().
    DecodeValue(*it, full, value);
  }

  void Fail(const std::string& full, const std::string& what, const nlohmann::json& v) {
    if (error.empty()) error = "'" + full + "' expected " + what + ", got \"" + ScalarText(v) + "\"";
  }

  void DecodeValue(const nlohmann::json& v, const std::string& full, std::string& out) {
    if (v.is_object() || v.is_array()) return Fail(full, "a text", v);
    out = ScalarText(v);
  }
  void DecodeValue(const nlohmann::json& v, const std::string& full, bool& out) {
    if (v.is_boolean()) {
      out = v.get<bool>();
      return;
    }
    if (v.is_number()) {
      out = v.get<double>() != 0;
      return;
    }
    if (!v.is_string() || !ParseBool(v.get<std::string>(), &out)) Fail(full, "a boolean", v);
  }
  void DecodeValue(const nlohmann::json& v, const std::string& full, int& out) {
    if (v.is_number_integer()) {
      out = v.get<int>();
      return;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // 8080.0 is taken as 8080, while 1.5 falls through to the error.
      if (d == std::floor(d)) {
        out = static_cast<int>(d);
        return;
      }
    }
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      // Empty text sets 0, unlike an absent key, which keeps the default.
      if (s.empty()) {
        out = 0;
        return;
      }
      auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      // The whole text must be digits with an optional minus sign: "80a" leaves a rest, and " 80"
      // or "+80" does not parse at all.
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return;
    }
    Fail(full, "an integer", v);
  }
  // Durations (the only double members) are seconds.
  void DecodeValue(const nlohmann::json& v, const std::string& full, double& out) {
    if (v.is_number()) {
      out = v.get<double>();
      return;
    }
    if (!v.is_string() || !ParseDurationSeconds(v.get<std::string>(), &out)) Fail(full, "a duration", v);
  }
  void DecodeValue(const nlohmann::json& v, const std::string& full, std::vector<std::string>& out) {
    // A given list replaces the default instead of adding to it.
    out.clear();
    if (v.is_array()) {
      for (auto& e : v) {
        if (e.is_object() || e.is_array()) return Fail(full, "a list of texts", v);
        out.push_back(ScalarText(e));
      }
      return;
    }
    if (v.is_object()) return Fail(full, "a list", v);
    // A single scalar is read as a comma-separated list: "a, b" gives two items, the number 5
    // gives one item "5".
    out = SplitList(ScalarText(v));
  }
  void DecodeValue(const nlohmann::json& v, const std::string& full, StringMap& out) {
    out.clear();
    if (!v.is_object()) {
      if (v.is_string() && v.get<std::string>().empty()) return;
      return Fail(full, "a map", v);
    }
    // Map values are not checked: a nested object or array is stored as its JSON text.
    for (auto& [k, e] : v.items()) out[k] = ScalarText(e);
  }
  template <typename R, std::enable_if_t<IsRecord<R>::value, int> = 0>
  void DecodeValue(const nlohmann::json& v, const std::string& full, R& out) {
    if (!v.is_object()) {
      // Empty text, as from a section with nothing in it, leaves the record's defaults untouched.
      if (v.is_string() && v.get<std::string>().empty()) return;
      return Fail(full, "an object", v);
    }
    // The nested decoder extends the path, so an error names the member in full, as in
    // 'App.Server.HTTP.Port'. It collects its own error, which must be handed back up below or it
    // would be lost.
    Decoder d(v, full);
    out.Visit(d);
    if (error.empty()) error = d.error;
  }
  template <typename R, std::enable_if_t<IsRecord<R>::value, int> = 0>
  void DecodeValue(const nlohmann::json& v, const std::string& full, std::vector<R>& out) {
    out.clear();
    if (!v.is_array()) {
      // The lone element is decoded under the list's own path, without an index.
      if (v.is_object()) {  // a single element written without a list
        out.emplace_back();
        DecodeValue(v, full, out.back());
        return;
      }
      if (v.is_string() && v.get<std::string>().empty()) return;
      return Fail(full, "a list", v);
    }
    for (size_t i = 0; i < v.size(); ++i) {
      // Each element starts from the record's defaults. The index goes into the path, so a bad
      // host in the second entry is reported as 'App.Endpoints[1].Host'.
      out.emplace_back();
      DecodeValue(v[i], full + "[" + std::to_string(i) + "]", out.back());
    }
  }
};

}  // namespace ds::config::detail
