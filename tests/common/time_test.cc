// The one time module: date-time texts in both zone readings, the relative-time grammar and the
// deadline shared between copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/deadline.h"
#include "common/relative_time.h"
#include "common/time_text.h"

namespace ds {
namespace {

using namespace std::chrono;

class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    setenv("TZ", "Asia/Shanghai", 1);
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

Time Utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return Time(sys_days(year{y} / m / d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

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
  const Time t = Utc(2024, 2, 29, 1, 2, 3, 7);
  EXPECT_EQ(FormatDateTime(t), "2024-02-29 01:02:03.000007");
  EXPECT_EQ(FormatLocalTime(t), "2024-02-29 09:02:03");
  EXPECT_EQ(FormatLocalTime(t, true), "2024-02-29 09:02:03.000007");
  EXPECT_EQ(FormatRfc3339Local(t), "2024-02-29T09:02:03.000007+08:00");
  EXPECT_EQ(ParseTimeText(FormatLocalTimeWithZone(t)), t);
}

TEST_F(TimeTextTest, RelativeGrammarOfBothForms) {
  const TimePoint now = Utc(2024, 5, 15, 4, 30, 45);  // 12:30:45 local, a Wednesday
  auto local = [](const RelativeTime& r) {
    return FormatLocalTime(ToTime(r.start)) + (r.instant ? "" : " " + FormatLocalTime(ToTime(r.end)));
  };
  EXPECT_EQ(local(*ParseRelativeTime("今天", now)), "2024-05-15 00:00:00 2024-05-16 00:00:00");
  EXPECT_EQ(local(*ParseRelativeTime("本周", now)), "2024-05-13 00:00:00 2024-05-20 00:00:00");
  EXPECT_EQ(local(*ParseRelativeTime("nowinstant - 1 d", now)), "2024-05-14 00:00:00");
  EXPECT_EQ(local(*ParseRelativeTime("前2季度当前", now)), "2023-11-15 12:30:45 2024-05-15 12:30:45");
  EXPECT_EQ(ParseRelativeTime("now - 1.5 d", now).error().Text(), "时间周期转数字失败:1.5");
  auto r = ParseRelativeRange(now, "nowzero M");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FormatLocalTime(ToTime(r->first)), "2024-05-01 00:00:00");
  EXPECT_EQ(FormatLocalTime(ToTime(r->second)), "2024-06-01 00:00:00");
  EXPECT_EQ(FormatLocalTime(ToTime(*RelativeInstantDay(now, "nowinstant + 1d"))).substr(0, 10), "2024-05-16");
  EXPECT_FALSE(RelativeInstantDay(now, "nowinstant + 2d").has_value());
}

TEST(DeadlineTest, CopiesShareCancellationAndChildrenTakeTheEarlierLimit) {
  const Deadline parent = Deadline::WithTimeout(hours(1));
  const Deadline child = parent.Timeout(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(child.Expired());
  EXPECT_STREQ(child.Reason(), "context deadline exceeded");
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(parent.Timeout(hours(5)).deadline(), parent.deadline());
  child.Cancel();
  EXPECT_TRUE(parent.Cancelled());
  EXPECT_STREQ(parent.Reason(), "context canceled");
  EXPECT_FALSE(Deadline::Background().HasLimit());
  EXPECT_FALSE(Deadline::Background().Done());
}

}  // namespace
}  // namespace ds
