// Registry: the process's metrics, written out in the Prometheus text exposition format (version
// 0.0.4). Counters and histograms are created on first use under a name and a set of label values and
// live as long as the registry; gauges are read through callbacks when the metrics are written. Label
// values must come from small fixed sets (route patterns, kinds, status classes): never project ids,
// keys or values a caller chose. Thread-safe; recording is lock-free once a series exists.
//
//   auto& requests = registry.Counter("ds_http_requests_total", "HTTP requests answered.",
//                                     {{"route", "/ds/group"}, {"code", "2xx"}});
//   requests.Add();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"

namespace ds::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class CounterSeries {
 public:
  void Add(double v = 1) {
    double cur = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
    }
  }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class HistogramSeries {
 public:
  explicit HistogramSeries(std::vector<double> bounds);
  void Observe(double v);
  // Cumulative counts per upper bound (the last is +Inf), the sum and the count.
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one per bound plus +Inf
  CounterSeries sum_;
};

// Latency buckets in seconds, from 1 ms to 30 s.
const std::vector<double>& LatencyBuckets();

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CounterSeries& Counter(const std::string& name, const std::string& help, const Labels& labels = {});
  HistogramSeries& Histogram(const std::string& name, const std::string& help, const Labels& labels = {},
                             const std::vector<double>& bounds = LatencyBuckets());
  // A value read when the metrics are written; one callback may give several labelled series.
  using GaugeReader = std::function<std::vector<std::pair<Labels, double>>()>;
  void Gauge(const std::string& name, const std::string& help, GaugeReader read);
  // A counter whose total is kept elsewhere (the process's CPU time), read when the metrics are written.
  void CounterReader(const std::string& name, const std::string& help, GaugeReader read);

  // The text exposition of every metric, families in name order.
  std::string Exposition() const;

 private:
  enum class Kind { kCounter, kHistogram, kGauge };
  struct Family {
    Kind kind;
    std::string help;
    std::map<std::string, std::unique_ptr<CounterSeries>> counters;      // by rendered labels
    std::map<std::string, std::unique_ptr<HistogramSeries>> histograms;  // by rendered labels
    std::vector<GaugeReader> gauges;  // a gauge's readers, or a counter's read from elsewhere
  };
  Family& FamilyOf(const std::string& name, Kind kind, const std::string& help) REQUIRES(mu_);

  // Every request looks up its series by name and labels; new series are rare, so lookups share it.
  mutable SharedMutex mu_;
  std::map<std::string, Family> families_ GUARDED_BY(mu_);
};

// Label set rendered as `{a="x",b="y"}` with the exposition format's escaping; empty for none.
std::string RenderLabels(const Labels& labels);

// The process's CPU time (a counter), start time, resident memory, threads and open descriptors.
void AddProcessGauges(Registry& registry);

}  // namespace ds::metrics
