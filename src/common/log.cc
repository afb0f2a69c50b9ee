/*
 * Filters a record by level, formats it into one line and hands that to a single replaceable
 * spdlog sink. Write() tests the atomic level first, then holds the state's mutex while it reads
 * the options, stamps the time, formats and writes, so Setup() cannot swap sink or options midway.
 * Until a Setup() succeeds, records go to standard output as text, at info level and below it in
 * number.
 */
#include "common/log.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/thread_annotations.h"

namespace ds::log {
namespace {

struct State {
  Mutex mu;
  Options opts GUARDED_BY(mu);
  std::shared_ptr<spdlog::sinks::sink> sink GUARDED_BY(mu);
};

// The state is allocated once and never freed, so a record written during static destruction still
// finds its mutex and sink.
State& state() {
  static State* s = [] {
    auto* st = new State();
    MutexLock lock(st->mu);
    st->sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    st->sink->set_pattern("%v");
    return st;
  }();
  return *s;
}

// Kept outside the mutex so that Enabled() can turn a record away without locking.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "INFO";
}

// The context fields in their fixed order, each only when it has a value.
template <typename F>
void ForEachContextField(const Options& o, const Context& c, F&& put) {
  if (!c.trace_id.empty()) put("trace_id", c.trace_id);
  if (!c.user_id.empty()) put("user_id", c.user_id);
  if (!c.tag.empty()) put("tag", c.tag);
  if (!c.stack.empty()) put("stack", c.stack);
  if (!c.otel_trace_id.empty()) put("traceId", c.otel_trace_id);
  if (!c.otel_span_id.empty()) put("spanId", c.otel_span_id);
  // logType and service are put even for an empty context; a record with a null context gets
  // neither.
  put("logType", std::string("__syslog__"));
  put("service", c.service.empty() ? o.service : c.service);
  if (!c.module.empty()) put("module", c.module);
  const std::string& project = c.project_id.empty() ? o.syslog_project_id : c.project_id;
  if (!project.empty()) put("projectId", project);
  if (!c.key.empty()) put("key", c.key);
  if (!c.group.empty()) put("group", c.group);
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  // Read as unsigned so that UTF-8 bytes, negative where char is signed, do not count as control
  // characters.
  for (unsigned char ch : v) {
    if (ch <= ' ' || ch == '"' || ch == '=' || ch == '\\') return true;
  }
  return false;
}

// The value a "b" under key msg becomes msg="a \"b\"", while a plain word stays bare.
void AppendText(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (!NeedsQuoting(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char ch : value) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += ch;
    }
  }
  out += '"';
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char tz[8];
  std::strftime(tz, sizeof tz, "%z", &tm);  // +0800 -> +08:00
  std::string zone(tz);
  if (zone.size() == 5) zone.insert(3, ":");
  return fmt::format("{}.{:03d}{}", buf, ms, zone);
}

// Matches by stem and a dot: for app.log that takes in app.1.log and anything else named app.*, so
// unrelated files should not share the prefix. A directory that cannot be read ends the sweep
// without a message.
void RemoveAgedFiles(const Options& o) {
  if (o.max_age_days <= 0 || o.output_file.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file(o.output_file);
  auto dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  auto stem = file.stem().string();
  auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24 * o.max_age_days);
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (it->path() == file || name.rfind(stem + ".", 0) != 0) continue;
    if (it->last_write_time(ec) < limit) fs::remove(it->path(), ec);
  }
}

}  // namespace

Level LevelFromConfig(int level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      return Level::kError;
    case 3:
      return Level::kWarn;
    case 5:
      return Level::kDebug;
    default:
      return Level::kInfo;
  }
}

// The new sink is built before the lock is taken, so a failure leaves the current logger as it
// was.
bool Setup(const Options& opts, std::string* error) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    if (opts.output == "file" && !opts.output_file.empty()) {
      // A setting of 2 gives 2 << 20 = 2097152 bytes; zero and negative settings give 100 MB.
      std::size_t size = static_cast<std::size_t>(opts.rotation_size_mb > 0 ? opts.rotation_size_mb : 100)
                         << 20;
      std::size_t count = opts.rotation_count > 0 ? static_cast<std::size_t>(opts.rotation_count) : 10000;
      // Old rotated files go at start-up and at every rotation: each opens the file anew.
      spdlog::file_event_handlers handlers;
      // The handler holds its own copy of the options. On rotation it runs inside Write(), with
      // the state's mutex held, so it must neither read the shared state nor log.
      handlers.after_open = [opts](const spdlog::filename_t&, std::FILE*) { RemoveAgedFiles(opts); };
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(opts.output_file, size, count, false,
                                                                    handlers);
    } else if (opts.output == "stderr") {
      sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  // Prints the message alone, because FormatRecord() has already put time and level into the line.
  sink->set_pattern("%v");
  auto& s = state();
  MutexLock lock(s.mu);
  s.opts = opts;
  if (s.opts.service.empty()) s.opts.service = "data-source";
  s.sink = std::move(sink);
  g_level.store(static_cast<int>(LevelFromConfig(opts.level)));
  return true;
}

void Flush() {
  auto& s = state();
  MutexLock lock(s.mu);
  s.sink->flush();
}

bool Enabled(Level level) {
  // Numbers grow with verbosity: at kInfo (2), kWarn (1) passes and kDebug (3) does not. Relaxed
  // order suffices because options and sink are read under the mutex.
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

std::string FormatRecord(const Options& o, Level level, const Context* ctx, std::string_view msg,
                         std::string_view time_text) {
  if (o.format == "json") {
    // The ordered type keeps insertion order; plain json would sort the keys.
    nlohmann::ordered_json j;
    j["time"] = time_text;
    j["level"] = LevelName(level);
    j["msg"] = msg;
    if (ctx) ForEachContextField(o, *ctx, [&](const char* k, const std::string& v) { j[k] = v; });
    // Invalid UTF-8 is replaced, since dump() would otherwise throw from inside a logging call.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  AppendText(out, "time", time_text);
  AppendText(out, "level", LevelName(level));
  AppendText(out, "msg", msg);
  if (ctx) ForEachContextField(o, *ctx, [&](const char* k, const std::string& v) { AppendText(out, k, v); });
  return out;
}

void Write(Level level, const Context* ctx, std::string_view msg) {
  if (!Enabled(level)) return;
  auto& s = state();
  MutexLock lock(s.mu);
  std::string line = FormatRecord(s.opts, level, ctx, msg, NowText());
  // The info level is nominal: the sink is called directly and its pattern prints no level. The
  // message only views line, which must outlive the call.
  spdlog::details::log_msg m(spdlog::source_loc{}, "", spdlog::level::info, line);
  s.sink->log(m);
  // Errors and warnings are flushed at once; less severe records may stay buffered until a later
  // flush.
  if (level <= Level::kWarn) s.sink->flush();
}

}  // namespace ds::log
