/*
 * Exercises trace-context headers, span creation and the batching stdout exporter. A parsed header
 * becomes the parent context passed to Tracer::Start, which returns a Span whose context either
 * continues that trace or begins a new one. Ending a span through a Tracer built with an exporter
 * hands it on for batching, and Shutdown writes what is still pending. The exporter test therefore
 * shuts down before it reads the stream back as one JSON document per line.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "trace/span.h"
#include "trace/stdout_exporter.h"

namespace ds::trace {
namespace {

// In the case with 31 and 17 digits one digit has moved across the dash: the total length equals
// that of a valid header, so the width of the two ids has to be checked separately.
TEST(TraceparentTest, Parse) {
  struct Case {
    const char* header;
    bool valid;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true},  // future versions may extend
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SpanContext ctx = ParseTraceparent(c.header);
    EXPECT_EQ(ctx.Valid(), c.valid) << c.header;
    if (c.valid) {
      EXPECT_EQ(ctx.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
      EXPECT_EQ(ctx.span_id, "00f067aa0ba902b7");
    }
  }
}

TEST(TracerTest, ChildContinuesTraceRootStartsNew) {
  Tracer tracer;
  SpanContext parent = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  Span child = tracer.Start("x", parent);
  EXPECT_EQ(child.context.trace_id, parent.trace_id);
  EXPECT_EQ(child.parent_span_id, parent.span_id);
  EXPECT_NE(child.context.span_id, parent.span_id);
  // A default context stands for "no parent": the span gets fresh ids and an empty parent id.
  Span root = tracer.Start("y", SpanContext{});
  EXPECT_TRUE(root.context.Valid());
  EXPECT_TRUE(root.parent_span_id.empty());
  EXPECT_EQ(root.context.trace_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ParseTraceparent(FormatTraceparent(root.context)).trace_id, root.context.trace_id);
}

TEST(StdoutExporterTest, BatchesAndFlushesAtShutdown) {
  std::ostringstream out;
  StdoutExporterOptions opts;
  opts.service_name = "data-source-test";
  opts.max_batch = 2;
  opts.interval = std::chrono::hours(1);  // only the batch size or shutdown triggers a write
  auto exporter = std::make_shared<StdoutExporter>(opts, &out);
  Tracer tracer(exporter);
  // With max_batch at 2, the third span does not fill a batch and depends on Shutdown to be
  // written.
  for (int i = 0; i < 3; ++i) {
    Span s = tracer.Start("GET /ds/group", SpanContext{});
    s.attributes = {{"http.status_code", "200"}};
    tracer.End(std::move(s));
  }
  std::string err;
  ASSERT_TRUE(exporter->Shutdown(&err)) << err;
  // This ends before the stream is copied, so if it were written it would break both the name
  // check and the count of 3.
  tracer.End(tracer.Start("after shutdown", SpanContext{}));  // dropped, not crashing

  std::istringstream lines(out.str());
  std::string line;
  size_t spans = 0, docs = 0;
  while (std::getline(lines, line)) {
    auto doc = nlohmann::json::parse(line);
    ++docs;
    const auto& rs = doc["resourceSpans"][0];
    const auto& attrs = rs["resource"]["attributes"];
    EXPECT_EQ(attrs[0]["key"], "service.name");
    EXPECT_EQ(attrs[0]["value"]["stringValue"], "data-source-test");
    EXPECT_EQ(attrs[1]["value"]["stringValue"], "4.0.0");
    for (const auto& s : rs["scopeSpans"][0]["spans"]) {
      ++spans;
      EXPECT_EQ(s["traceId"].get<std::string>().size(), 32u);
      EXPECT_EQ(s["spanId"].get<std::string>().size(), 16u);
      EXPECT_EQ(s["name"], "GET /ds/group");
    }
  }
  EXPECT_EQ(spans, 3u);
  // How three spans are split over writes is left open, for example 2 + 1, so the document count
  // has just a lower bound.
  EXPECT_GE(docs, 1u);
}

}  // namespace
}  // namespace ds::trace
