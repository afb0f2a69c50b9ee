/*
 * Creates random ids, converts between traceparent headers and SpanContext, and starts and ends
 * spans. A rejected header becomes an empty context, which Start answers with a new trace and
 * FormatTraceparent with an empty string. End takes the span by value, stamps its end time and
 * exports it only when it is sampled.
 */
#include "trace/span.h"

#include <random>

namespace ds::trace {
namespace {

std::string RandomHex(size_t digits) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    uint64_t v = rng();
    // One 64-bit draw gives 16 digits, lowest four bits first, so a trace id takes two draws and a
    // span id one.
    for (int i = 0; i < 16 && out.size() < digits; ++i, v >>= 4) out += kHex[v & 0xf];
  }
  return out;
}

// Draws again on all zeros, which ParseTraceparent would reject as an id.
std::string NonZeroHex(size_t digits) {
  for (;;) {
    std::string s = RandomHex(digits);
    if (s.find_first_not_of('0') != std::string::npos) return s;
  }
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string NewTraceId() {
  return NonZeroHex(32);
}
std::string NewSpanId() {
  return NonZeroHex(16);
}

SpanContext ParseTraceparent(std::string_view h) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return {};
  std::string_view version = h.substr(0, 2), trace = h.substr(3, 32), span = h.substr(36, 16),
                   flags = h.substr(53, 2);
  if (!IsLowerHex(version) || version == "ff" || !IsLowerHex(trace) || !IsLowerHex(span) ||
      !IsLowerHex(flags)) {
    return {};
  }
  // Only version 00 has a fixed length; a later version may carry more fields after the flags,
  // which are ignored.
  if (version == "00" && h.size() != 55) return {};
  if (trace.find_first_not_of('0') == std::string_view::npos ||
      span.find_first_not_of('0') == std::string_view::npos) {
    return {};
  }
  SpanContext c;
  c.trace_id = std::string(trace);
  c.span_id = std::string(span);
  // Only the lowest flag bit means sampled: "03" is sampled, "02" is not.
  c.sampled = (std::stoi(std::string(flags), nullptr, 16) & 1) != 0;
  return c;
}

std::string FormatTraceparent(const SpanContext& c) {
  if (!c.Valid()) return {};
  return "00-" + c.trace_id + "-" + c.span_id + (c.sampled ? "-01" : "-00");
}

Span Tracer::Start(std::string name, const SpanContext& parent, int kind) const {
  Span s;
  s.name = std::move(name);
  s.kind = kind;
  s.start = std::chrono::system_clock::now();
  if (parent.Valid()) {
    s.context.trace_id = parent.trace_id;
    // The caller's sampling decision is inherited; a new root keeps the default, true.
    s.context.sampled = parent.sampled;
    s.parent_span_id = parent.span_id;
  } else {
    s.context.trace_id = NewTraceId();
  }
  s.context.span_id = NewSpanId();
  return s;
}

void Tracer::End(Span span) const {
  span.end = std::chrono::system_clock::now();
  if (exporter_ && span.context.sampled) exporter_->Export(std::move(span));
}

}  // namespace ds::trace
