// The texts of filter values that name times, as requests send them: the SQL filter form of "between"
// ("now - 7d", "nowzero M"), the metadata filter form of time columns ("今天", "now - 2 d", "前2天当前",
// "nowinstant d") and the plain date-time texts both fall back to. Input: the text itself.
//
// Checks: each reader answers (no crash, no undefined behaviour, bounded time); a reading's parts lie in
// the text; ranges do not end before they start; and, for texts short enough for its recursion, the SQL
// filter form reads exactly as the std::regex it replaced read it (the regex is only the oracle here).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "common/relative_time.h"
#include "common/time_text.h"

namespace {

// The former reading: the captures of the first match, or which error it gave.
std::string RegexReading(const std::string& s) {
  bool zero;
  if (s.rfind("nowzero ", 0) == 0) {
    zero = true;
  } else if (s.rfind("now ", 0) == 0) {
    zero = false;
  } else {
    return "prefix";
  }
  static const std::regex kZero(R"(nowzero\s*([+-]?)\s*(\d*)\s*([smhdwMQY]))");
  static const std::regex kNow(R"(now\s*([+-]?)\s*(\d*)\s*([smhdwMQY]))");
  std::smatch m;
  if (!std::regex_search(s, m, zero ? kZero : kNow)) return "nomatch";
  return std::string(zero ? "nowzero|" : "now|") + m[1].str() + "|" + m[2].str() + "|" + m[3].str();
}

std::string HandReading(std::string_view text, const ds::Result<ds::RelativeRangeText>& r) {
  if (!r.ok()) return r.error().Text().rfind("invalid input format: ", 0) == 0 ? "nomatch" : "prefix";
  const auto& p = *r;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (p.digits.data() < begin || p.digits.data() + p.digits.size() > end) std::abort();
  for (char c : p.digits)
    if (c < '0' || c > '9') std::abort();
  if (p.sign != 0 && p.sign != '+' && p.sign != '-') std::abort();
  if (std::string_view("smhdwMQY").find(p.unit) == std::string_view::npos || p.unit == 0) std::abort();
  return std::string(p.zero ? "nowzero|" : "now|") + (p.sign ? std::string(1, p.sign) : "") + "|" +
         std::string(p.digits) + "|" + std::string(1, p.unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Far from the ends of what a time point holds, as a real clock is; one before the epoch.
  static const ds::TimePoint kNows[] = {ds::TimePoint(std::chrono::seconds(1700000000)),
                                        ds::TimePoint(std::chrono::seconds(-1000000000))};

  auto read = ds::ReadRelativeRange(text);
  const std::string hand = HandReading(text, read);
  if (size <= ds::kMaxRelativeTimeBytes && hand != RegexReading(std::string(text))) std::abort();
  if (size > ds::kMaxRelativeTimeBytes && read.ok()) std::abort();

  for (const auto& now : kNows) {
    auto range = ds::ParseRelativeRange(now, text);
    if (range.ok() && !read.ok()) std::abort();  // no range without a reading
    if (range.ok() && range->second < range->first) std::abort();

    auto rel = ds::ParseRelativeTime(text, now);
    if (rel.ok() && (rel->end < rel->start || (rel->instant && rel->end != rel->start))) std::abort();

    (void)ds::RelativeInstantDay(now, text);
  }
  (void)ds::ParseTimeText(text);
  return 0;
}
