/*
 * Renders a JSON value by walking it recursively and appending to a single string owned by
 * ValueText. Append picks the form by JSON type, and Join adds the brackets and blanks around
 * objects, arrays and bytes. Strings go in without quotes or escapes at every depth, so the text
 * cannot in general be parsed back.
 */
#include "tmpl/value_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace ds::tmpl {

namespace {

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exp = std::stoi(std::string(s.substr(s.find('e') + 1)));
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // 1e20 comes out as "1e+20", so exp is 20 and the fixed form is used; 1e21 stays "1e+21". These
  // limits also keep the fixed form short enough for buf.
  if (exp < -4 || exp >= 21) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// "[" then each element written by write, separated by blanks, then "]".
template <typename Range, typename Write>
void Join(std::string& out, const Range& range, Write write) {
  out += '[';
  bool first = true;
  for (const auto& e : range) {
    if (!first) out += ' ';
    first = false;
    write(e);
  }
  out += ']';
}

void Append(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      out += v.get_ref<const std::string&>();
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_float:
      out += FloatText(v.get<double>());
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::object:
      // {"a":[1,null]} becomes map[a:[1 <nil>]].
      out += "map";
      Join(out, v.items(), [&](const auto& item) {
        out += item.key();
        out += ':';
        Append(out, item.value());
      });
      return;
    case T::array:
      Join(out, v, [&](const nlohmann::json& e) { Append(out, e); });
      return;
    case T::binary:
      Join(out, v.get_binary(), [&](std::uint8_t b) { out += std::to_string(b); });
      return;
    case T::null:
    case T::discarded:
      out += "<nil>";
      return;
  }
}

}  // namespace

std::string ValueText(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace ds::tmpl
