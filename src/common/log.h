// The service log: records of time, level and message, then the context fields of a request or task
// in a fixed order; text (key=value) or JSON lines; standard output, standard error or a rotating file.
// The logger is the process's one global: Setup() once at start-up, then thread-safe everywhere.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ds::log {

enum class Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// Fields a request or task carries into its log records; empty members are left out.
struct Context {
  std::string trace_id;  // "trace_id": a caller-given id
  std::string user_id;
  std::string tag;
  std::string stack;
  std::string otel_trace_id;  // "traceId": 32 hex digits of the active trace
  std::string otel_span_id;   // "spanId": 16 hex digits of the active span
  std::string service;        // defaults to the logger's service name
  std::string module;         // "分组管理", "接口管理", "调用接口", "数据集", "视图"
  std::string project_id;     // defaults to the logger's syslog project id
  std::string key;
  std::string group;
};

struct Options {
  int level = 0;       // App.Log.Level: 0-2 errors, 3 warnings, 5 debug, else info
  std::string format;  // "json" or text
  std::string output;  // "file", "stderr", else stdout
  std::string output_file;
  int rotation_size_mb = 0;  // 0: 100 MB
  int rotation_count = 0;    // 0: keep all (bounded at 10000)
  int max_age_days = 0;      // 0: never delete
  std::string syslog_project_id;
  std::string service = "data-source";
};

Level LevelFromConfig(int level);

// Replaces the process logger. Fails (returns false, with a reason) when the file cannot be opened.
bool Setup(const Options& opts, std::string* error = nullptr);
void Flush();
bool Enabled(Level level);

// Writes one record; ctx may be null (no context fields).
void Write(Level level, const Context* ctx, std::string_view msg);

// Formats a record as it would be written (used by tests and the writer).
std::string FormatRecord(const Options& opts, Level level, const Context* ctx, std::string_view msg,
                         std::string_view time_text);

template <typename... Args>
void Log(Level level, const Context* ctx, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, ctx, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kError, nullptr, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kWarn, nullptr, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kInfo, nullptr, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kDebug, nullptr, f, std::forward<Args>(args)...);
}

template <typename... Args>
void Error(const Context& c, fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kError, &c, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(const Context& c, fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kWarn, &c, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(const Context& c, fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kInfo, &c, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(const Context& c, fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kDebug, &c, f, std::forward<Args>(args)...);
}

}  // namespace ds::log
