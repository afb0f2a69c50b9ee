// Writes finished spans in batches as OpenTelemetry-style JSON (one resource, one scope) to an output
// stream, standard output by default. A background thread writes a batch when `max_batch` spans are
// waiting or every `interval`; Shutdown() writes the rest and stops the thread. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <ostream>
#include <string>
#include <thread>

#include "common/thread_annotations.h"
#include "trace/span.h"

namespace ds::trace {

struct StdoutExporterOptions {
  std::string service_name;
  std::string service_version = "4.0.0";
  size_t max_batch = 512;
  size_t max_queue = 8192;  // spans beyond this are dropped rather than growing without bound
  std::chrono::milliseconds interval{5000};
};

class StdoutExporter final : public SpanExporter {
 public:
  // `out` must outlive the exporter; null means std::cout.
  explicit StdoutExporter(StdoutExporterOptions opts, std::ostream* out = nullptr);
  ~StdoutExporter() override;

  void Export(Span span) override;
  bool Shutdown(std::string* error) override;

  // The JSON document of one batch (exposed for tests).
  std::string FormatBatch(const std::deque<Span>& spans) const;

 private:
  void Run();
  bool WriteBatch(std::deque<Span>& batch, std::string* error);

  const StdoutExporterOptions opts_;
  std::ostream* out_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Span> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  Mutex write_mu_;  // serialises writes to out_
  std::thread worker_;
};

}  // namespace ds::trace

namespace ds::trace {

// The shutdown step of the span exporter: flushes and stops it, logging "关闭链路追踪错误,<cause>" when
// the final write fails.
void ShutdownExporter(SpanExporter& exporter);

}  // namespace ds::trace
