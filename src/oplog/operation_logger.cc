/*
 * Filters, queues and sends operation log entries. FireLog builds the record on the caller's
 * thread and posts a task that localises and sends it later. Tasks share the platform client, the
 * I18n and the FailureReport by shared_ptr, so they can outlive the logger. Dropped entries and
 * failed sends are throttled separately, each with an atomic time of its last log line.
 */
#include "oplog/operation_logger.h"

#include <utility>

#include "common/log.h"

namespace ds::oplog {

namespace {

struct Entry {
  std::string project;
  nlohmann::json record;
  nlohmann::json params;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

void OperationLogger::FailureReport::Failed(const std::string& project, const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  auto at = last.load();
  // The zero time point means nothing was logged yet, so the first failure is due at once.
  const bool due = at == std::chrono::steady_clock::time_point{} || now - at >= interval;
  // When several threads find a line due, the exchange lets one of them log; the others add to the
  // count that a later line reports.
  if (!due || !last.compare_exchange_strong(at, now)) {
    unreported.fetch_add(1);
    return;
  }
  log::Context ctx;
  ctx.project_id = project;
  // Read and reset in one step, so failures counted meanwhile go to a later line instead of being
  // lost.
  const uint64_t before = unreported.exchange(0);
  if (before == 0) {
    log::Info(ctx, "保存操作日志报错: {}", text);
  } else {
    log::Info(ctx, "保存操作日志报错: {} (上次记录后另有{}条发送失败)", text, before);
  }
}

OperationLogger::OperationLogger(std::shared_ptr<platform::PlatformClient> platform,
                                 std::shared_ptr<const i18n::I18n> i18n, OperationLoggerOptions options)
    : platform_(std::move(platform)),
      i18n_(std::move(i18n)),
      options_(options),
      failures_(std::make_shared<FailureReport>()),
      sends_(WorkQueueOptions{"operation log", options.send_threads, options.max_backlog}) {
  failures_->interval = options.failure_report_interval;
}

OperationLogger::~OperationLogger() {
  Stop();
}

nlohmann::json OperationLogger::ParamMap(const LogParams& params) {
  nlohmann::json map = nlohmann::json::object();
  // Stopping at i + 1 keeps the value index in range: {"type", 1, "name"} gives {"type": 1}. A
  // repeated name keeps its last value.
  for (size_t i = 0; i + 1 < params.size(); i += 2) {
    if (!params[i].is_string()) continue;
    map[params[i].get<std::string>()] = params[i + 1];
  }
  return map;
}

nlohmann::json OperationLogger::BuildEntry(std::string_view default_text, std::string_view key,
                                           const OperationTrace& trace) {
  nlohmann::json user = {{"old_password", ""}, {"new_password", ""}, {"password2", ""}};
  if (!trace.user.empty()) user["id"] = trace.user;
  nlohmann::json entry = {
      {"type", default_text}, {"message", default_text}, {"diff", key}, {"user", std::move(user)}};
  if (!trace.remote_addr.empty()) entry["remoteAddr"] = trace.remote_addr;
  return entry;
}

void OperationLogger::FireLog(std::string_view default_text, std::string_view key, const LogParams& params,
                              const OperationTrace& trace) {
  if (trace.from_grpc || (trace.from_web && trace.FromService()) || trace.force_no_log) return;
  if (!platform_ || !i18n_) return;

  // The deadline starts here, so time in the backlog counts: with the default 10 seconds, an entry
  // that waits that long is reported as failed and not sent.
  Entry entry{trace.project, BuildEntry(default_text, key, trace), ParamMap(params),
              std::chrono::steady_clock::now() + options_.send_deadline};

  const bool queued =
      sends_.Post([platform = platform_, i18n = i18n_, failures = failures_, entry = std::move(entry)] {
        nlohmann::json localised = i18n->Convert(entry.project, entry.record, entry.params);
        // Checked after localising, just before the call; a send already begun is not cut short by
        // it.
        if (std::chrono::steady_clock::now() >= entry.deadline) {
          failures->Failed(entry.project, "context deadline exceeded");
          return;
        }
        Status st = platform->CreateLog(entry.project, localised);
        if (!st.ok()) failures->Failed(entry.project, st.error().Text());
      });
  if (!queued) ReportDropped();
}

void OperationLogger::ReportDropped() {
  // One line per interval: an unreachable platform must not turn every change into a log line.
  const auto now = std::chrono::steady_clock::now();
  auto last = last_drop_report_.load();
  if (last != std::chrono::steady_clock::time_point{} && now - last < options_.drop_report_interval) return;
  if (!last_drop_report_.compare_exchange_strong(last, now)) return;
  log::Warn("保存操作日志报错: 待发送的日志过多, 已丢弃{}条", sends_.dropped());
}

void OperationLogger::WaitIdle() {
  // Each wait is limited to an hour and repeated until the queue reports idle, so there is no
  // overall limit.
  while (!sends_.WaitIdle(std::chrono::hours(1))) {
  }
}

void OperationLogger::Stop() {
  sends_.Stop(options_.send_deadline);
}

}  // namespace ds::oplog
