/*
 * Keeps metric families by name and writes them as Prometheus text. Counter and Histogram find a
 * series under the shared lock or create it under the exclusive one, and return a reference
 * through which callers record with atomics alone. Exposition formats the stored series under the
 * shared lock, releases it, then calls the reader callbacks and joins both parts by family name.
 * The process metrics are such callbacks over getrusage and /proc, so they are sampled at each
 * exposition, except the start time, which is taken once at registration.
 */
#include "metrics/registry.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ds::metrics {
namespace {

// Works character by character on the input, so the backslashes it adds are not escaped again. A
// raw quote or newline would end the label value or the line early.
std::string Escape(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Number(double v) {
  // The exposition format spells these +Inf, -Inf and NaN, whereas fmt would write inf and nan.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);  // the shortest text that reads back as v
}

// The labels with one more appended (the "le" of a histogram bucket).
std::string WithLabel(const std::string& rendered, const std::string& name, const std::string& value) {
  const std::string extra = name + "=\"" + value + "\"";
  if (rendered.empty()) return "{" + extra + "}";
  // Cuts the closing brace and adds it again after the new label: {a="x"} with le 0.5 becomes
  // {a="x",le="0.5"}. The new value is not escaped here, so it must need no escaping.
  return rendered.substr(0, rendered.size() - 1) + "," + extra + "}";
}

// "Name:  123 kB" lines of /proc/self/status.
double StatusField(const std::string& field, double unit) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a field whose name merely begins the same way is passed
    // over.
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream s(line.substr(field.size() + 1));
    double v = 0;
    s >> v;
    // The unit scales what the line shows: "VmRSS: 123 kB" with unit 1024 gives 125952 bytes. A
    // field that is not found gives 0.
    return v * unit;
  }
  return 0;
}

double OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (const dirent* e = readdir(d)) {
    // Leaves out the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the descriptor of the listing itself
}

// When the process started, in seconds since the epoch: its start in clock ticks after boot
// (/proc/self/stat) plus the boot time (/proc/stat); now when either cannot be read.
double StartTime() {
  const double now = static_cast<double>(time(nullptr));
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end and words are counted only after the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return now;
  std::istringstream fields(text.substr(close + 2));
  // Overwritten by each of the 20 reads for fields 3 to 22, so it holds the start time when the
  // loop ends.
  std::string field;
  // After the name: state is field 3; starttime is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::ifstream proc_stat("/proc/stat");
  double boot = 0;
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (boot <= 0 || ticks <= 0 || field.empty()) return now;
  // With 100 ticks a second, a start at tick 12345 lies 123.45 seconds after boot.
  return boot + std::stod(field) / static_cast<double>(ticks);
}

}  // namespace

// The result is both the text written out and the key of the series in its family. Labels keep the
// order given, so the same pairs in another order make a separate series; callers must keep to one
// order.
std::string RenderLabels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].first + "=\"" + Escape(labels[i].second) + "\"";
  }
  return out + "}";
}

// Ascending order is required, because Observe stops at the first bound that is not below the
// value.
const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10,   30};
  return kBuckets;
}

// The array size is taken from bounds_, not from the parameter, which has been moved from by then.
// This relies on bounds_ being declared before buckets_ in the class.
HistogramSeries::HistogramSeries(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i] = 0;
}

// Counts a value in one bucket only; Read does the accumulating. Upper bounds are inclusive: with
// bounds 0.1 and 0.5, 0.1 goes to the first bucket, 0.3 to the second and 2 to the last, the +Inf
// one.
void HistogramSeries::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
}

// Turns the separate counts into running totals: 2, 3, 1 become 2, 5, 6. The count is the final
// total rather than a counter of its own, so it agrees with the +Inf bucket even while others
// record. The sum is loaded separately and may differ by observations in progress.
HistogramSeries::Snapshot HistogramSeries::Read() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.value();
  return s;
}

// The first call for a name fixes its kind and help; later calls get the family as it is. It may
// insert, hence the exclusive lock.
Registry::Family& Registry::FamilyOf(const std::string& name, Kind kind, const std::string& help) {
  auto [it, added] = families_.try_emplace(name);
  if (added) {
    it->second.kind = kind;
    it->second.help = help;
  }
  return it->second;
}

CounterSeries& Registry::Counter(const std::string& name, const std::string& help, const Labels& labels) {
  const std::string rendered = RenderLabels(labels);
  {
    // Requests look up their series every time: the common case is a series that exists.
    ReaderLock lock(mu_);
    if (auto f = families_.find(name); f != families_.end()) {
      if (auto it = f->second.counters.find(rendered); it != f->second.counters.end()) return *it->second;
    }
  }
  WriterLock lock(mu_);
  // Looks the series up again, because another thread may have created it between the two locks.
  // An existing series is kept, so references already handed out stay valid; the unique_ptr gives
  // it an address that holds after the lock is released.
  auto& series = FamilyOf(name, Kind::kCounter, help).counters[rendered];
  if (!series) series = std::make_unique<CounterSeries>();
  return *series;
}

HistogramSeries& Registry::Histogram(const std::string& name, const std::string& help, const Labels& labels,
                                     const std::vector<double>& bounds) {
  const std::string rendered = RenderLabels(labels);
  {
    ReaderLock lock(mu_);
    if (auto f = families_.find(name); f != families_.end()) {
      if (auto it = f->second.histograms.find(rendered); it != f->second.histograms.end()) return *it->second;
    }
  }
  WriterLock lock(mu_);
  auto& series = FamilyOf(name, Kind::kHistogram, help).histograms[rendered];
  // The bounds count only when the series is created; a later call with others gets the existing
  // buckets.
  if (!series) series = std::make_unique<HistogramSeries>(bounds);
  return *series;
}

void Registry::Gauge(const std::string& name, const std::string& help, GaugeReader read) {
  WriterLock lock(mu_);
  FamilyOf(name, Kind::kGauge, help).gauges.push_back(std::move(read));
}

// Stored beside the gauge readers but under a counter family, so Exposition announces the type as
// counter and adds the values after the family's own series.
void Registry::CounterReader(const std::string& name, const std::string& help, GaugeReader read) {
  WriterLock lock(mu_);
  FamilyOf(name, Kind::kCounter, help).gauges.push_back(std::move(read));
}

std::string Registry::Exposition() const {
  // Gauge readers may take locks of their own: copy them out and call them without ours.
  std::vector<std::pair<std::string, std::vector<GaugeReader>>> gauge_readers;
  std::ostringstream out;
  std::map<std::string, std::string> texts;  // family name -> its lines
  {
    ReaderLock lock(mu_);
    for (const auto& [name, f] : families_) {
      std::string& t = texts[name];
      t = "# HELP " + name + " " + f.help + "\n";
      switch (f.kind) {
        case Kind::kCounter:
          t += "# TYPE " + name + " counter\n";
          for (const auto& [labels, c] : f.counters) t += name + labels + " " + Number(c->value()) + "\n";
          // Copies the callbacks, so that they can run after the lock is released even if more are
          // registered meanwhile.
          if (!f.gauges.empty()) gauge_readers.emplace_back(name, f.gauges);
          break;
        case Kind::kHistogram:
          t += "# TYPE " + name + " histogram\n";
          for (const auto& [labels, h] : f.histograms) {
            const auto snap = h->Read();
            for (size_t i = 0; i < snap.cumulative.size(); ++i) {
              // There is one more count than there are bounds, and that last one is labelled +Inf.
              // Bounds 0.1 and 0.5 thus give three bucket lines.
              const std::string le = i < h->bounds().size() ? Number(h->bounds()[i]) : "+Inf";
              t += name + "_bucket" + WithLabel(labels, "le", le) + " " + std::to_string(snap.cumulative[i]) +
                   "\n";
            }
            t += name + "_sum" + labels + " " + Number(snap.sum) + "\n";
            t += name + "_count" + labels + " " + std::to_string(snap.count) + "\n";
          }
          break;
        case Kind::kGauge:
          t += "# TYPE " + name + " gauge\n";
          gauge_readers.emplace_back(name, f.gauges);
          break;
      }
    }
  }
  for (const auto& [name, readers] : gauge_readers) {
    // Appends to the text begun under the lock, so the values follow the HELP and TYPE lines of
    // their own family.
    std::string& t = texts[name];
    for (const auto& read : readers) {
      for (const auto& [labels, v] : read()) t += name + RenderLabels(labels) + " " + Number(v) + "\n";
    }
  }
  // Written from the map rather than as the readers finish, which keeps the families in name
  // order.
  for (const auto& [name, t] : texts) out << t;
  return out.str();
}

void AddProcessGauges(Registry& registry) {
  registry.CounterReader("process_cpu_seconds_total", "User and system CPU time spent in seconds.", [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Whole seconds and microseconds are summed apart: 1 s 600000 us of user time and 2 s 700000
    // us of system time give 3 + 1.3 = 4.3.
    const double seconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return std::vector<std::pair<Labels, double>>{{{}, seconds}};
  });
  // Read once and captured by value, so every exposition reports the same start, also when
  // StartTime had to fall back to the current time.
  const double started = StartTime();
  registry.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                 [started] {
                   return std::vector<std::pair<Labels, double>>{{{}, started}};
                 });
  registry.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", [] {
    return std::vector<std::pair<Labels, double>>{{{}, StatusField("VmRSS", 1024)}};
  });
  registry.Gauge("process_threads", "Threads of the process.", [] {
    return std::vector<std::pair<Labels, double>>{{{}, StatusField("Threads", 1)}};
  });
  registry.Gauge("process_open_fds", "Open file descriptors.", [] {
    return std::vector<std::pair<Labels, double>>{{{}, OpenDescriptors()}};
  });
}

}  // namespace ds::metrics
