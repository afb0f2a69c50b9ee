// The one time module: date-time texts in both zone readings, the relative-time grammar and the
// deadline shared between copies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/deadline.h"
#include "common/relative_time.h"
#include "common/time_text.h"

namespace ds {
namespace {

using namespace std::chrono;

// Pins the process to a zone eight hours ahead of UTC, so that the local readings below have fixed
// expected values on any machine. The zone is process-wide state, hence the restore in TearDown.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, since the pointer from getenv may not outlive the setenv below. An
    // unset TZ is kept as empty text, which TearDown takes as the cue to unset it again.
    old_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library read TZ again; TearDown needs the same call after its own change.
    tzset();
  }
  void TearDown() override {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }
  std::string old_;
};

// Builds an expected time from UTC fields, midnight by default. Local expectations are written in
// UTC too: midnight of 1 May in the test zone is Utc(2024, 4, 30, 16).
Time Utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return Time(sys_days(year{y} / m / d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// The zone argument matters for texts that name no offset: 01:02:03 stays as it is in UTC, but
// read as local time it is 17:02:03 of the day before. A text with an offset gives the same time
// in both readings, so -05:30 turns 01:02:03 into 06:32:03 UTC. Digits past the microsecond are
// cut off, and the all-zero date becomes the first day of year 1 in both.
TEST_F(TimeTextTest, ParsesEveryStoredLayoutInBothZoneReadings) {
  struct Case {
    const char* text;
    std::optional<Time> utc, local;
  } cases[] = {
      {"2024-02-29 01:02:03.5", Utc(2024, 2, 29, 1, 2, 3, 500000), Utc(2024, 2, 28, 17, 2, 3, 500000)},
      {"2024-02-29T01:02:03+08", Utc(2024, 2, 28, 17, 2, 3), Utc(2024, 2, 28, 17, 2, 3)},
      {"2024-02-29 01:02:03-05:30", Utc(2024, 2, 29, 6, 32, 3), Utc(2024, 2, 29, 6, 32, 3)},
      {"2024-02-29T01:02:03.123456789Z", Utc(2024, 2, 29, 1, 2, 3, 123456),
       Utc(2024, 2, 29, 1, 2, 3, 123456)},
      {" 2024-05 ", Utc(2024, 5, 1), Utc(2024, 4, 30, 16)},
      {"2024-05-06 07:08", Utc(2024, 5, 6, 7, 8), Utc(2024, 5, 5, 23, 8)},
      {"0000-00-00 00:00:00", Utc(1, 1, 1), Utc(1, 1, 1)},
      {"2024-02-30", std::nullopt, std::nullopt},
      {"infinity", std::nullopt, std::nullopt},
      {"2024-01-01 10:00:00.", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDateTime(c.text, Zone::kUtc), c.utc) << c.text;
    EXPECT_EQ(ParseDateTime(c.text, Zone::kLocal), c.local) << c.text;
  }
  // Seven microseconds show whether a format keeps the fraction and pads it to six digits.
  const Time t = Utc(2024, 2, 29, 1, 2, 3, 7);
  EXPECT_EQ(FormatDateTime(t), "2024-02-29 01:02:03.000007");
  EXPECT_EQ(FormatLocalTime(t), "2024-02-29 09:02:03");
  EXPECT_EQ(FormatLocalTime(t, true), "2024-02-29 09:02:03.000007");
  EXPECT_EQ(FormatRfc3339Local(t), "2024-02-29T09:02:03.000007+08:00");
  // Formatting with the zone and parsing again must give back the very same time, fraction
  // included.
  EXPECT_EQ(ParseTimeText(FormatLocalTimeWithZone(t)), t);
}

TEST_F(TimeTextTest, RelativeGrammarOfBothForms) {
  const TimePoint now = Utc(2024, 5, 15, 4, 30, 45);  // 12:30:45 local, a Wednesday
  // Prints one time for an instant and start and end for a range, so a result of the wrong kind
  // fails the comparison as well.
  auto local = [](const RelativeTime& r) {
    return FormatLocalTime(ToTime(r.start)) + (r.instant ? "" : " " + FormatLocalTime(ToTime(r.end)));
  };
  EXPECT_EQ(local(*ParseRelativeTime("今天", now)), "2024-05-15 00:00:00 2024-05-16 00:00:00");
  // The week starts on Monday: from Wednesday the 15th back to the 13th, ending at midnight of the
  // 20th.
  EXPECT_EQ(local(*ParseRelativeTime("本周", now)), "2024-05-13 00:00:00 2024-05-20 00:00:00");
  // The instant form moves back one day and then drops the time of day, so 12:30:45 becomes
  // 00:00:00.
  EXPECT_EQ(local(*ParseRelativeTime("nowinstant - 1 d", now)), "2024-05-14 00:00:00");
  // Two quarters are six months, and this form keeps the time of day at both ends.
  EXPECT_EQ(local(*ParseRelativeTime("前2季度当前", now)), "2023-11-15 12:30:45 2024-05-15 12:30:45");
  EXPECT_EQ(ParseRelativeTime("now - 1.5 d", now).error().Text(), "时间周期转数字失败:1.5");
  // The zero form covers whole units: the month of May runs from its first midnight to that of
  // June.
  auto r = ParseRelativeRange(now, "nowzero M");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FormatLocalTime(ToTime(r->first)), "2024-05-01 00:00:00");
  EXPECT_EQ(FormatLocalTime(ToTime(r->second)), "2024-06-01 00:00:00");
  EXPECT_EQ(FormatLocalTime(ToTime(*RelativeInstantDay(now, "nowinstant + 1d"))).substr(0, 10), "2024-05-16");
  // One day ahead is accepted, two days ahead gives no value.
  EXPECT_FALSE(RelativeInstantDay(now, "nowinstant + 2d").has_value());
}

// The reading of the SQL filter form as it was done before (std::regex, whose recursion grows with
// the text: only for short texts here), in the shape of ReadingOf below.
std::string RegexReading(const std::string& s) {
  bool zero;
  // The start of the text, keyword plus one blank, decides which pattern is used and whether the
  // text is read at all; "now-1d" is refused here although the pattern would match it.
  if (s.rfind("nowzero ", 0) == 0) {
    zero = true;
  } else if (s.rfind("now ", 0) == 0) {
    zero = false;
  } else {
    return "error: 时间段样式错误: " + s;
  }
  static const std::regex kZero(R"(nowzero\s*([+-]?)\s*(\d*)\s*([smhdwMQY]))");
  static const std::regex kNow(R"(now\s*([+-]?)\s*(\d*)\s*([smhdwMQY]))");
  std::smatch m;
  // regex_search looks anywhere in the text, so the match need not begin at the keyword tested
  // above: in "now x now-1d" the second keyword is the one that counts.
  if (!std::regex_search(s, m, zero ? kZero : kNow)) return "error: invalid input format: " + s;
  return fmt::format("{}|{}|{}|{}", zero ? "nowzero" : "now", m[1].str(), m[2].str(), m[3].str());
}

std::string ReadingOf(std::string_view s) {
  auto r = ReadRelativeRange(s);
  if (!r.ok()) return "error: " + r.error().Text();
  // A missing sign is a zero character and has to become empty text; put into the string as it is,
  // it would add a NUL byte and never equal the other reading.
  return fmt::format("{}|{}|{}|{}", r->zero ? "nowzero" : "now", r->sign ? std::string(1, r->sign) : "",
                     r->digits, std::string(1, r->unit));
}

TEST_F(TimeTextTest, SqlFilterFormIsReadInOnePassWithTheSameGrammar) {
  const std::string blanks(60, ' ');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"now d", "now|||d"},
      {"now - 7d", "now|-|7|d"},
      {"now +2h", "now|+|2|h"},
      {"now 5d", "now||5|d"},
      {"nowzero M", "nowzero|||M"},
      {"nowzero - 1Q", "nowzero|-|1|Q"},
      {"nowzero +Y", "nowzero|+||Y"},
      {"now -30m trailing", "now|-|30|m"},
      {"now \t-\n 7 \r\v\fd", "now|-|7|d"},
      {"now" + blanks + "-" + blanks + "1" + std::string(50, '\t') + "d", "now|-|1|d"},
      // The first place that matches counts, wherever it is.
      {"now x now-1d", "now|-|1|d"},
      {"nowzero x nowzero+2M", "nowzero|+|2|M"},
      {"now nowzero - 1s", "error: invalid input format: now nowzero - 1s"},
      // Near misses: a blank inside the count, two signs, an unknown unit, the wrong keyword.
      {"now 5 5d", "error: invalid input format: now 5 5d"},
      {"now - - 1d", "error: invalid input format: now - - 1d"},
      {"now - 1 x", "error: invalid input format: now - 1 x"},
      {"nowzero x now-1d", "error: invalid input format: nowzero x now-1d"},
      {"now " + blanks + "x", "error: invalid input format: now " + blanks + "x"},
      {"now " + blanks + "-" + blanks + "-" + blanks,
       "error: invalid input format: now " + blanks + "-" + blanks + "-" + blanks},
      {"now", "error: 时间段样式错误: now"},
      {"now-1d", "error: 时间段样式错误: now-1d"},
      {"\tnow 1d", "error: 时间段样式错误: \tnow 1d"},
      {"nowzero\t1d", "error: 时间段样式错误: nowzero\t1d"},
      {"Now d", "error: 时间段样式错误: Now d"},
      // The bound: 256 bytes are read, 257 are refused without being looked at (or echoed).
      {"now" + std::string(250, ' ') + "-1d", "now|-|1|d"},
      {"now" + std::string(251, ' ') + "-1d", "error: 时间段样式错误: 257字节超过256字节"},
      {"now" + std::string(100000, ' ') + "-1d", "error: 时间段样式错误: 100006字节超过256字节"},
      {std::string(300, 'x'), "error: 时间段样式错误: 300字节超过256字节"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadingOf(c.text), c.want) << c.text.substr(0, 40);
    if (c.text.size() <= kMaxRelativeTimeBytes) {  // past the bound the two differ by design
      EXPECT_EQ(ReadingOf(c.text), RegexReading(c.text)) << c.text.substr(0, 40);
    }
  }
}

// Every text of up to four pieces after each start reads as the regular expression read it.
TEST_F(TimeTextTest, SqlFilterFormAgreesWithTheFormerRegexOnEveryShortText) {
  const std::vector<std::string> pieces = {" ", "\t", "\n", "\f", "+", "-", "0",   "42",
                                           "d", "M",  "Y",  "x",  "w", "n", "now", "nowzero"};
  std::vector<std::string> texts = {""};
  // Builds the texts round by round: each round appends every piece to the texts of the round
  // before, which lie between begin and end. The end is fixed first because the vector grows
  // inside the loop. With 16 pieces this gives 1 + 16 + 256 + 4096 + 65536 = 69905 texts.
  for (int len = 1, begin = 0; len <= 4; ++len) {
    const int end = static_cast<int>(texts.size());
    for (int i = begin; i < end; ++i)
      for (const auto& p : pieces) texts.push_back(texts[i] + p);
    begin = end;
  }
  int compared = 0;
  // The first two starts pass the keyword check at once. "no" needs the pieces "w" and " " to get
  // there, and the empty start leaves the whole keyword to the pieces, so refusals are compared as
  // well.
  for (const char* start : {"now ", "nowzero ", "no", ""}) {
    for (const auto& t : texts) {
      const std::string text = start + t;
      // Stops at the first difference, which keeps a broken reader from printing a failure for
      // each of the many texts.
      ASSERT_EQ(ReadingOf(text), RegexReading(text)) << "[" << text << "]";
      ++compared;
    }
  }
  // Four starts times 69905 texts are 279620 comparisons; the floor catches a generator that
  // quietly produces too few.
  EXPECT_GT(compared, 200000);
}

TEST_F(TimeTextTest, RelativeRangesIgnoreBlanksAndRefuseCountsOutOfRange) {
  const TimePoint now = Utc(2024, 5, 15, 4, 30, 45);
  auto range = [&](std::string_view text) -> std::string {
    auto r = ParseRelativeRange(now, text);
    if (!r.ok()) return "error: " + r.error().Text();
    return FormatLocalTime(ToTime(r->first)) + " " + FormatLocalTime(ToTime(r->second));
  };
  EXPECT_EQ(range("now \t - \n 7 \r d"), range("now - 7d"));
  EXPECT_EQ(range("now - 7d"), "2024-05-08 12:30:45 2024-05-15 12:30:45");
  // The text is 252 bytes long, just within the bound. The range is the whole of the next month,
  // not the time from now until then.
  EXPECT_EQ(range("nowzero" + std::string(240, ' ') + "+ 1 M"), "2024-06-01 00:00:00 2024-07-01 00:00:00");
  EXPECT_EQ(range("now + 100Y"), "2024-05-15 12:30:45 2124-05-15 12:30:45");
  // Twenty nines do not fit 64 bits, so this count already fails when its digits are converted.
  EXPECT_EQ(range("now - 99999999999999999999d"),
            "error: parsing \"99999999999999999999\": value out of range");
  // Counts that fit 64 bits but not the range of a time point.
  EXPECT_EQ(range("now - 9223372036854775807d"),
            "error: parsing \"9223372036854775807\": value out of range");
  EXPECT_EQ(range("nowzero + 9223372036854775807Y"),
            "error: parsing \"9223372036854775807\": value out of range");
  // 300 years from 2024 is 2324, and 200000 days are some 547 years; both counts are small, but
  // the resulting dates lie outside what a time point holds, while 100 years still fit.
  EXPECT_EQ(range("now + 300Y"), "error: parsing \"300\": value out of range");
  EXPECT_EQ(range("now - 200000d"), "error: parsing \"200000\": value out of range");
  // This count is 2 to the power of 62. Multiplied by a million or a billion in wrapping 64-bit
  // arithmetic it gives exactly zero, so an unchecked conversion would return the current time
  // instead of an error.
  EXPECT_EQ(range("now - 4611686018427387904s"),
            "error: parsing \"4611686018427387904\": value out of range");
  // Without a sign the count is not used.
  EXPECT_EQ(range("now 9223372036854775807d"), range("now d"));
}

// This grammar differs in places from what the words suggest: 去年 is the twelve months up to the
// start of the current month, and 后2周 is two weeks counted from this week's Monday. A count can be
// refused even where the date would fit, as 99999999 seconds are only about three years.
TEST_F(TimeTextTest, MetadataFormIsBoundedAndRefusesCountsOutOfRange) {
  const TimePoint now = Utc(2024, 5, 15, 4, 30, 45);
  auto text = [&](std::string_view t) -> std::string {
    auto r = ParseRelativeTime(t, now);
    if (!r.ok()) return "error: " + r.error().Text();
    return FormatLocalTime(ToTime(r->start)) + (r->instant ? "" : " " + FormatLocalTime(ToTime(r->end)));
  };
  // Two such runs keep the longest row that uses them at 3 + 120 + 1 + 120 + 5 = 249 bytes, so
  // these rows test the grammar and not the bound.
  const std::string blanks(120, ' ');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"now" + blanks + "-" + blanks + "2 d", "2024-05-13 12:30:45 2024-05-15 12:30:45"},
      {"nowinstant" + blanks + "d", "2024-05-15 00:00:00"},
      {"去年", "2023-05-01 00:00:00 2024-05-01 00:00:00"},
      {"后2周", "2024-05-13 00:00:00 2024-05-27 00:00:00"},
      {"now + 9999999 h", "error: 时间周期转数字失败:9999999"},
      {"now - 9999999 d", "error: 时间周期转数字失败:9999999"},
      {"nowinstant + 300 Y", "error: 时间周期转数字失败:300"},
      {"nowzero - 10000000 M", "error: 时间周期转数字失败:10000000"},
      {"前9999999年", "error: 时间周期转数字失败:9999999"},
      {"后99999999秒当前", "error: 时间周期转数字失败:99999999"},
      {"now" + blanks + "-" + blanks + "x d", "error: 时间周期转数字失败:x"},
      {"now" + blanks + "-" + blanks + "2 d x",
       "error: 无法解析的时间:now" + blanks + "-" + blanks + "2 d x"},
      // Past the bound nothing is read, not even a date-time text with blanks around it.
      {"now" + std::string(250, ' ') + "- 2 d", "error: 无法解析的时间:258字节超过256字节"},
      {std::string(128, ' ') + "2024-05" + std::string(128, ' '), "error: 无法解析的时间:263字节超过256字节"},
      {std::string(100, ' ') + "2024-05" + std::string(100, ' '), "2024-05-01 00:00:00"},
      // Dates a time point does not hold (it used to overflow into some other date).
      {"2561-03-05 10:12.5+08:00", "error: 无法解析的时间:2561-03-05 10:12.5+08:00"},
      {"9999-12-31 23:59:59", "error: 无法解析的时间:9999-12-31 23:59:59"},
      {"1600-01-01", "error: 无法解析的时间:1600-01-01"},
      {"2261-12-31 23:59:59", "2261-12-31 23:59:59"},
      {"now" + std::string(100000, ' ') + "-1d", "error: 无法解析的时间:100006字节超过256字节"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.text), c.want) << c.text.substr(0, 40);
  // The smallest 64-bit number has no positive counterpart, so a range check that negates it first
  // would itself overflow.
  EXPECT_FALSE(AddUnits(TimeUnit::kHour, now, std::numeric_limits<int64_t>::min()).has_value());
  EXPECT_FALSE(AddUnits(TimeUnit::kYear, now, 1000).has_value());
  EXPECT_EQ(AddUnits(TimeUnit::kYear, now, 100), AddUnits(TimeUnit::kMonth, now, 1200));
}

TEST(DeadlineTest, CopiesShareCancellationAndChildrenTakeTheEarlierLimit) {
  const Deadline parent = Deadline::WithTimeout(hours(1));
  // The child gets its own limit of one millisecond, and the sleep below lets it pass while the
  // parent still has nearly an hour.
  const Deadline child = parent.Timeout(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(child.Expired());
  EXPECT_STREQ(child.Reason(), "context deadline exceeded");
  EXPECT_FALSE(parent.Done());
  // A child cannot outlast its parent: asking for five hours gives back the parent's limit of one
  // hour.
  EXPECT_EQ(parent.Timeout(hours(5)).deadline(), parent.deadline());
  // Cancelling goes upwards as well, unlike expiry, because the flag is shared. It has to come
  // after the check that the parent is not done.
  child.Cancel();
  EXPECT_TRUE(parent.Cancelled());
  EXPECT_STREQ(parent.Reason(), "context canceled");
  // The background deadline does not share the flag cancelled above.
  EXPECT_FALSE(Deadline::Background().HasLimit());
  EXPECT_FALSE(Deadline::Background().Done());
}

}  // namespace
}  // namespace ds
