/*
 * Turns database cells into JSON values and rows into JSON text. ConvertCell picks a reader by
 * column code; the readers accept the several forms in which a driver may deliver the same value,
 * and a cell that a typed reader cannot take fails through Unreadable. ExtractData1 builds rows of
 * values on top of it, Extract2JSONFrom2D1 writes such rows as text, and JsonRowWriter does
 * without the rows in between. SampleOf stands apart: it looks at the raw cell, before conversion.
 */
#include "provider/cells.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/time_text.h"
#include "model/db_data_source.h"

namespace ds::provider {
namespace {

using nlohmann::json;

std::string TimeText(const sqldb::Time& t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

Error Unreadable(const sqldb::Value& cell, const char* target) {
  return Error::Plain(
      fmt::format("sql: Scan error: converting driver.Value type {} to a {}", sqldb::TypeName(cell), target));
}

// Times that arrive as text (SQLite keeps them so): RFC 3339, "YYYY-MM-DD hh:mm:ss[.frac]" and
// "YYYY-MM-DD", read as UTC.
std::optional<json> TimeFromText(const std::string& s) {
  if (auto t = ParseRfc3339(s)) return json(FormatRFC3339(*t));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // The %n count must be 10, which demands the full-width date: "2024-1-5" also gives three
  // numbers but ends at 8 and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
  std::string rest = s.substr(10);
  long long micros = 0;
  if (!rest.empty()) {
    int used2 = 0;
    if (std::sscanf(rest.c_str(), " %2d:%2d:%2d%n", &h, &mi, &sec, &used2) != 3) return std::nullopt;
    std::string frac = rest.substr(used2);
    if (!frac.empty()) {
      if (frac[0] != '.' || frac.size() < 2) return std::nullopt;
      // Fractions are cut to six digits, then padded on the right to microseconds: ".5" becomes
      // "500000", ".1234567" becomes "123456".
      std::string digits = frac.substr(1, 6);
      for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      while (digits.size() < 6) digits += '0';
      micros = std::stoll(digits);
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           std::chrono::day{static_cast<unsigned>(d)}};
  // Digits alone do not make a date: 2023-02-30 stops here.
  if (!ymd.ok()) return std::nullopt;
  const auto tp = sys_days(ymd) + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
  return json(FormatRFC3339(time_point_cast<system_clock::duration>(tp)));
}

// Has a text for every kind but NULL, which stays null. Bytes are copied as they are; invalid
// UTF-8 is dealt with only when the JSON is dumped.
Result<json> AsText(const sqldb::Value& cell) {
  switch (sqldb::KindOf(cell)) {
    case sqldb::ValueKind::kNull:
      return json(nullptr);
    case sqldb::ValueKind::kInt:
      return json(std::to_string(std::get<std::int64_t>(cell)));
    case sqldb::ValueKind::kFloat:
      return json(fmt::format("{}", std::get<double>(cell)));
    case sqldb::ValueKind::kBool:
      return json(std::get<bool>(cell) ? "true" : "false");
    case sqldb::ValueKind::kText:
      return json(std::get<std::string>(cell));
    case sqldb::ValueKind::kBytes: {
      const auto& b = std::get<sqldb::Bytes>(cell);
      return json(std::string(b.begin(), b.end()));
    }
    case sqldb::ValueKind::kTime:
      return json(TimeText(std::get<sqldb::Time>(cell)));
  }
  return json(nullptr);
}

std::string TextOf(const sqldb::Value& cell) {
  if (auto* s = std::get_if<std::string>(&cell)) return *s;
  if (auto* b = std::get_if<sqldb::Bytes>(&cell)) return std::string(b->begin(), b->end());
  return {};
}

Result<json> AsTime(const sqldb::Value& cell) {
  switch (sqldb::KindOf(cell)) {
    case sqldb::ValueKind::kNull:
      return json(nullptr);
    case sqldb::ValueKind::kTime:
      return json(TimeText(std::get<sqldb::Time>(cell)));
    case sqldb::ValueKind::kText:
    case sqldb::ValueKind::kBytes:
      if (auto t = TimeFromText(TextOf(cell))) return *t;
      break;
    default:
      break;
  }
  return Unreadable(cell, "time.Time");
}

Result<json> AsInt(const sqldb::Value& cell) {
  switch (sqldb::KindOf(cell)) {
    case sqldb::ValueKind::kNull:
      return json(nullptr);
    case sqldb::ValueKind::kInt:
      return json(std::get<std::int64_t>(cell));
    case sqldb::ValueKind::kBool:
      return json(std::int64_t{std::get<bool>(cell) ? 1 : 0});
    case sqldb::ValueKind::kFloat: {
      const double d = std::get<double>(cell);
      // Only whole numbers pass: 3.0 gives 3, 3.5 fails, and so does NaN, which does not equal
      // itself. The bound lies just under 2^63, so the cast cannot overflow.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return json(static_cast<std::int64_t>(d));
      break;
    }
    case sqldb::ValueKind::kText:
    case sqldb::ValueKind::kBytes: {
      const std::string s = TextOf(cell);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be the number: "12" passes, while "12a", " 12", "+12" and values
      // beyond int64 fail.
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return json(v);
      break;
    }
    default:
      break;
  }
  return Unreadable(cell, "int64");
}

Result<json> AsFloat(const sqldb::Value& cell) {
  switch (sqldb::KindOf(cell)) {
    case sqldb::ValueKind::kNull:
      return json(nullptr);
    case sqldb::ValueKind::kInt:
      return json(static_cast<double>(std::get<std::int64_t>(cell)));
    case sqldb::ValueKind::kFloat:
      return json(std::get<double>(cell));
    case sqldb::ValueKind::kText:
    case sqldb::ValueKind::kBytes: {
      const std::string s = TextOf(cell);
      char* end = nullptr;
      const double v = std::strtod(s.c_str(), &end);
      // strtod reads "inf" and "nan" and turns "1e999" into infinity; JSON has no number for
      // these, so isfinite refuses them. The end check refuses trailing text, as in "1.5x".
      if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(v)) return json(v);
      break;
    }
    default:
      break;
  }
  return Unreadable(cell, "float64");
}

Result<json> AsBool(const sqldb::Value& cell) {
  switch (sqldb::KindOf(cell)) {
    case sqldb::ValueKind::kNull:
      return json(nullptr);
    case sqldb::ValueKind::kBool:
      return json(std::get<bool>(cell));
    case sqldb::ValueKind::kInt: {
      const auto v = std::get<std::int64_t>(cell);
      if (v == 0 || v == 1) return json(v == 1);
      break;
    }
    case sqldb::ValueKind::kText:
    case sqldb::ValueKind::kBytes: {
      const std::string s = TextOf(cell);
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return json(true);
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
        return json(false);
      // BIT(1) columns of the MySQL family arrive as one raw byte.
      if (s.size() == 1 && (s[0] == '\0' || s[0] == '\1')) return json(s[0] == '\1');
      break;
    }
    default:
      break;
  }
  return Unreadable(cell, "bool");
}

// Differs from AsText only for NULL, which becomes "" instead of null.
Result<json> AsRaw(const sqldb::Value& cell) {
  if (sqldb::IsNull(cell)) return json("");
  return AsText(cell);
}

void WriteJsonString(std::string& out, const std::string& s) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The default branch also serves -1, which ExtractData1 and Append pass for columns beyond the end
// of the codes.
Result<json> ConvertCell(int code, const sqldb::Value& cell) {
  switch (code) {
    case 0:
      return AsText(cell);
    case 1:
      return AsTime(cell);
    case 2:
      return AsInt(cell);
    case 3:
      return AsFloat(cell);
    case 4:
      return AsBool(cell);
    default:
      return AsRaw(cell);
  }
}

Status ExtractData1(const std::vector<int>& codes, const std::vector<std::vector<sqldb::Value>>& rows,
                    Rows& out) {
  out.reserve(out.size() + rows.size());
  for (const auto& row : rows) {
    // The row is built aside and moved into `out` once complete, so a failing cell leaves no
    // partial row behind.
    Row converted;
    converted.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int code = i < codes.size() ? codes[i] : -1;
      DS_ASSIGN_OR_RETURN(json v, ConvertCell(code, row[i]));
      converted.push_back(std::move(v));
    }
    out.push_back(std::move(converted));
  }
  return Ok();
}

// Keeps a reference to `out`, which must outlive the writer. The brackets around the whole list of
// rows are left to the caller.
JsonRowWriter::JsonRowWriter(std::string& out)
    : out_(out),
      serializer_(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                  json::error_handler_t::replace) {}

// The arguments mean no pretty printing, no ASCII escaping (UTF-8 stays as it is) and no indent,
// matching the dump calls of Extract2JSONFrom2D1.
void JsonRowWriter::Write(const json& v) {
  serializer_.dump(v, false, false, 0);
}

Status JsonRowWriter::Append(const std::vector<int>& codes, const std::vector<sqldb::Value>& cells,
                             const std::vector<std::string>* names) {
  // Taken before the comma, so that the resize on failure removes the comma too. With "[1]" in
  // out_ and a second row failing at its second cell, ",[2," is cut off again; rows_ is not
  // raised, so the next row still gets its comma.
  const std::size_t before = out_.size();
  if (rows_ > 0) out_ += ',';
  out_ += names ? '{' : '[';
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out_ += ',';
    if (names) {
      Write(json(i < names->size() ? (*names)[i] : std::string()));
      out_ += ':';
    }
    auto v = ConvertCell(i < codes.size() ? codes[i] : -1, cells[i]);
    if (!v.ok()) {
      out_.resize(before);
      return v.error();
    }
    Write(*v);
  }
  out_ += names ? '}' : ']';
  ++rows_;
  return Ok();
}

// Converts all rows before writing, so an error leaves `count` untouched. The objects are written
// by hand because json objects sort their keys and hold each only once: here columns keep the
// result's order, and two columns of one name both appear. No rows give "[]" and a count of 0.
Result<std::string> Extract2JSONFrom2D1(const std::vector<std::string>& names, const std::vector<int>& codes,
                                        const std::vector<std::vector<sqldb::Value>>& rows,
                                        std::size_t* count) {
  Rows converted;
  DS_RETURN_IF_ERROR(ExtractData1(codes, rows, converted));
  std::string out = "[";
  for (std::size_t r = 0; r < converted.size(); ++r) {
    if (r > 0) out += ',';
    out += '{';
    for (std::size_t i = 0; i < converted[r].size(); ++i) {
      if (i > 0) out += ',';
      WriteJsonString(out, i < names.size() ? names[i] : std::string());
      out += ':';
      out += converted[r][i].dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out += '}';
  }
  out += ']';
  if (count) *count = converted.size();
  return out;
}

std::optional<sql::TimeSample> SampleOf(const sqldb::Value& cell) {
  const auto* t = std::get_if<sqldb::Time>(&cell);
  if (!t) return std::nullopt;
  // floor goes to the earlier day even before 1970: one second before the epoch falls on
  // 1969-12-31 and gives 23:59:59, where truncation would leave a negative remainder.
  const auto day = std::chrono::floor<std::chrono::days>(*t);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(*t - day));
  return sql::TimeSample{static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                         static_cast<int>(hms.seconds().count())};
}

}  // namespace ds::provider
