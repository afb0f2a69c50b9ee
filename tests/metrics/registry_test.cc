/*
 * Checks that a metrics registry records values and writes them out as Prometheus text. Asking for
 * a counter or histogram by name and labels gives access to one shared series, while gauges and
 * counter readers are callbacks that supply their values for the exposition. The tests compare the
 * whole text, so family order, label escaping and number format all count. The last test records
 * from several threads and reads the totals once they have joined.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace ds::metrics {
namespace {

TEST(Registry, ExpositionOfCountersHistogramsAndGauges) {
  Registry r;
  r.Counter("b_total", "B things.", {{"route", "/ds/x/:id"}, {"code", "2xx"}}).Add();
  // The same name and labels reach the same series, so the default step of 1 and this 2 add up to
  // 3.
  r.Counter("b_total", "B things.", {{"route", "/ds/x/:id"}, {"code", "2xx"}}).Add(2);
  auto& h = r.Histogram("a_seconds", "A time.", {{"kind", "db"}}, {0.1, 1});
  h.Observe(0.05);
  h.Observe(0.1);  // on a bound: counted in that bucket
  h.Observe(5);
  r.Gauge("c", "C now.", [] {
    // The quote and the line break in the label value must come out escaped, or the sample would
    // not stay on one line.
    return std::vector<std::pair<Labels, double>>{{{{"k", "say \"hi\"\n"}}, 1.5}};
  });

  // Families come out sorted by name, although b_total was registered first. Buckets are
  // cumulative: 0.05 and 0.1 fall in the first, the second adds nothing, and 5 appears only in
  // +Inf. The sum is 0.05 + 0.1 + 5 = 5.15.
  EXPECT_EQ(r.Exposition(),
            "# HELP a_seconds A time.\n"
            "# TYPE a_seconds histogram\n"
            "a_seconds_bucket{kind=\"db\",le=\"0.1\"} 2\n"
            "a_seconds_bucket{kind=\"db\",le=\"1\"} 2\n"
            "a_seconds_bucket{kind=\"db\",le=\"+Inf\"} 3\n"
            "a_seconds_sum{kind=\"db\"} 5.15\n"
            "a_seconds_count{kind=\"db\"} 3\n"
            "# HELP b_total B things.\n"
            "# TYPE b_total counter\n"
            "b_total{route=\"/ds/x/:id\",code=\"2xx\"} 3\n"
            "# HELP c C now.\n"
            "# TYPE c gauge\n"
            "c{k=\"say \\\"hi\\\"\\n\"} 1.5\n");
}

// A counter kept elsewhere is written as a counter, beside the counted series of its family.
TEST(Registry, CounterReadersAreCounters) {
  Registry r;
  r.CounterReader("d_total", "D things.", [] { return std::vector<std::pair<Labels, double>>{{{}, 7}}; });
  EXPECT_EQ(r.Exposition(),
            "# HELP d_total D things.\n"
            "# TYPE d_total counter\n"
            "d_total 7\n");
}

TEST(Registry, ConcurrentRecordingLosesNothing) {
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Each step looks its series up again, so the threads contend on creating and finding it
        // as well as on adding to it.
        r.Counter("n_total", "N.", {{"route", "/r"}}).Add();
        r.Histogram("d_seconds", "D.", {{"route", "/r"}}).Observe(0.002);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.Counter("n_total", "N.", {{"route", "/r"}}).value(), 40000);
  // 0.002 s lies above the 1 ms bound and below the 2.5 ms one, so the first cumulative count
  // stays 0 and the second already holds all 4 x 10000 observations.
  auto snap = r.Histogram("d_seconds", "D.", {{"route", "/r"}}).Read();
  EXPECT_EQ(snap.count, 40000u);
  EXPECT_EQ(snap.cumulative.front(), 0u);  // 1 ms bucket
  EXPECT_EQ(snap.cumulative[1], 40000u);   // 2.5 ms bucket
}

}  // namespace
}  // namespace ds::metrics
