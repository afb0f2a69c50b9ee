/*
 * Queues finished spans and prints them as JSON documents, one per line. Export only appends under
 * mu_; the worker in Run swaps the queue out and writes it with mu_ released, so a slow stream
 * does not block callers. Shutdown stops and joins the worker, then writes the remainder itself
 * and reports whether that worked.
 */
#include "trace/stdout_exporter.h"

#include <iostream>
#include <nlohmann/json.hpp>

namespace ds::trace {
namespace {

std::string UnixNanos(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

nlohmann::ordered_json StringAttr(const std::string& key, const std::string& value) {
  return {{"key", key}, {"value", {{"stringValue", value}}}};
}

}  // namespace

StdoutExporter::StdoutExporter(StdoutExporterOptions opts, std::ostream* out)
    : opts_(std::move(opts)), out_(out ? out : &std::cout) {
  // Started in the body, when every member the thread uses has been constructed.
  worker_ = std::thread([this] { Run(); });
}

StdoutExporter::~StdoutExporter() {
  std::string ignored;
  Shutdown(&ignored);
}

void StdoutExporter::Export(Span span) {
  MutexLock lock(mu_);
  // A span is dropped silently when the queue is full or shutdown has begun.
  if (stopping_ || queue_.size() >= opts_.max_queue) return;
  queue_.push_back(std::move(span));
  if (queue_.size() >= opts_.max_batch) cv_.NotifyOne();
}

bool StdoutExporter::Shutdown(std::string* error) {
  {
    MutexLock lock(mu_);
    // A repeated call, such as the destructor's after an explicit Shutdown, finds the worker
    // joined and has nothing to write.
    if (stopping_ && !worker_.joinable()) return true;
    stopping_ = true;
  }
  cv_.NotifyOne();
  // Joined without holding mu_, which the worker needs to leave its wait.
  if (worker_.joinable()) worker_.join();
  std::deque<Span> rest;
  {
    MutexLock lock(mu_);
    rest.swap(queue_);
  }
  return WriteBatch(rest, error);
}

void StdoutExporter::Run() {
  UniqueLock lock(mu_);
  while (!stopping_) {
    cv_.WaitFor(mu_, opts_.interval,
                [this]() REQUIRES(mu_) { return stopping_ || queue_.size() >= opts_.max_batch; });
    if (stopping_) break;
    std::deque<Span> batch;
    // Takes the whole queue, so a batch can exceed max_batch: if 700 spans gather during a slow
    // write, the next document holds 700.
    batch.swap(queue_);
    lock.Unlock();
    std::string ignored;
    WriteBatch(batch, &ignored);
    lock.Lock();
  }
}

bool StdoutExporter::WriteBatch(std::deque<Span>& batch, std::string* error) {
  if (batch.empty()) return true;
  std::string doc = FormatBatch(batch);
  MutexLock lock(write_mu_);
  *out_ << doc << '\n';
  out_->flush();
  // A stream's error state persists until cleared, so after one failure later batches report
  // failure too.
  if (!*out_) {
    if (error) *error = "write to the span output failed";
    return false;
  }
  return true;
}

std::string StdoutExporter::FormatBatch(const std::deque<Span>& spans) const {
  nlohmann::ordered_json out_spans = nlohmann::ordered_json::array();
  for (const Span& s : spans) {
    nlohmann::ordered_json attrs = nlohmann::ordered_json::array();
    for (const auto& [k, v] : s.attributes) attrs.push_back(StringAttr(k, v));
    nlohmann::ordered_json j;
    j["traceId"] = s.context.trace_id;
    j["spanId"] = s.context.span_id;
    j["parentSpanId"] = s.parent_span_id;
    j["name"] = s.name;
    j["kind"] = s.kind;
    j["startTimeUnixNano"] = UnixNanos(s.start);
    j["endTimeUnixNano"] = UnixNanos(s.end);
    j["attributes"] = std::move(attrs);
    j["status"] = {{"code", s.error ? 2 : 0}, {"message", s.status_message}};
    out_spans.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  // nlohmann reads a braced list of string-keyed pairs as an object, hence the explicit array()
  // calls where a list is needed.
  doc["resourceSpans"] = nlohmann::ordered_json::array(
      {{{"resource",
         {{"attributes",
           nlohmann::ordered_json::array({StringAttr("service.name", opts_.service_name),
                                          StringAttr("service.version", opts_.service_version)})}}},
        {"scopeSpans",
         nlohmann::ordered_json::array({{{"scope", {{"name", "data-source"}}}, {"spans", out_spans}}})}}});
  return doc.dump();
}

}  // namespace ds::trace

#include "common/log.h"

namespace ds::trace {

void ShutdownExporter(SpanExporter& exporter) {
  std::string error;
  if (!exporter.Shutdown(&error)) log::Error("关闭链路追踪错误,{}", error);
}

}  // namespace ds::trace
