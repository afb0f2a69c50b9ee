// Trace spans of requests: ids in W3C form (32 and 16 lower-case hexadecimal digits), continuation of
// an incoming "traceparent" header, and a Tracer that hands finished spans to an exporter.
// Tracer and SpanExporter implementations are thread-safe; a Span belongs to one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ds::trace {

struct SpanContext {
  std::string trace_id;  // 32 lower-case hex digits; empty when there is no span
  std::string span_id;   // 16 lower-case hex digits
  bool sampled = true;

  bool Valid() const { return trace_id.size() == 32 && span_id.size() == 16; }
};

// Parses a W3C "traceparent" value ("00-<trace>-<span>-<flags>"); an invalid value gives an
// invalid context (all-zero ids are invalid too).
SpanContext ParseTraceparent(std::string_view header);
std::string FormatTraceparent(const SpanContext& ctx);

std::string NewTraceId();
std::string NewSpanId();

struct Span {
  std::string name;
  SpanContext context;
  std::string parent_span_id;  // empty for a root span
  int kind = 2;                // 1 internal, 2 server, 3 client
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool error = false;
  std::string status_message;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual void Export(Span span) = 0;
  // Writes everything still buffered and stops; later spans are dropped. Returns false with a reason
  // when the final write fails.
  virtual bool Shutdown(std::string* error) = 0;
};

// Starts spans and passes finished ones to the exporter (none: spans still give ids for headers and
// log records but are not written anywhere).
class Tracer {
 public:
  explicit Tracer(std::shared_ptr<SpanExporter> exporter = nullptr) : exporter_(std::move(exporter)) {}

  // A new span: a child of `parent` when it is valid, else the root of a new trace.
  Span Start(std::string name, const SpanContext& parent, int kind = 2) const;
  void End(Span span) const;

 private:
  std::shared_ptr<SpanExporter> exporter_;
};

}  // namespace ds::trace
