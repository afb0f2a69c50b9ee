// The operation logger: records changes users make in the platform's central operation log, in the
// language of their project. `FireLog` returns at once and never fails; the entry is localised and
// sent by a small pool of background threads with a bounded backlog: past it entries are dropped, with
// one log line per interval, so an unreachable platform never costs a thread per change or a caller's
// wait; failed sends are likewise logged at most once per interval, with their count. Thread-safe. A send
// holds shared references only (platform client, I18n), never the logger; Stop() (or the destructor) waits
// for the queued sends up to the send deadline, drops the rest, and leaves a send still blocked in the
// platform client to finish on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/work_queue.h"
#include "i18n/i18n.h"
#include "oplog/operation_trace.h"
#include "platform/platform_client.h"

namespace ds::oplog {

// Parameters of an entry: name, value, name, value, … Names are texts; values any JSON value.
// Example: {"type", type, "name", name}.
using LogParams = std::vector<nlohmann::json>;

struct OperationLoggerOptions {
  // How long a send may take: an entry not handed to the platform client within it is dropped with a
  // logged failure, and Stop() waits no longer than this for sends in flight.
  std::chrono::milliseconds send_deadline{std::chrono::seconds(10)};
  int send_threads = 2;
  size_t max_backlog = 1000;  // entries waiting to be sent; more are dropped
  std::chrono::milliseconds drop_report_interval{std::chrono::seconds(60)};
  // Failed sends are logged one line per interval (the first at once, later ones with the count of
  // failures since the last line), so a platform that is down does not write a line per change.
  std::chrono::milliseconds failure_report_interval{std::chrono::seconds(60)};
};

class OperationLogger {
 public:
  OperationLogger(std::shared_ptr<platform::PlatformClient> platform, std::shared_ptr<const i18n::I18n> i18n,
                  OperationLoggerOptions options = {});
  ~OperationLogger();  // Stop()
  OperationLogger(const OperationLogger&) = delete;
  OperationLogger& operator=(const OperationLogger&) = delete;

  // `fireLog`: records one entry under `key` (an operation-log key such as "DG_CREATE_LOG") with its
  // default text. Writes nothing for gRPC traces, for HTTP calls from another service, when the trace
  // asks for no log, or after Stop(). Call only after the change succeeded.
  void FireLog(std::string_view default_text, std::string_view key, const LogParams& params,
               const OperationTrace& trace);

  // Waits until every entry handed over so far has been sent or given up (tests, shutdown).
  void WaitIdle();
  // Refuses further entries and waits for those in flight (at most the send deadline). Idempotent.
  void Stop();

  // The parameter map built from an alternating list: an odd list loses its last element, a pair
  // whose name is not a text is skipped.
  static nlohmann::json ParamMap(const LogParams& params);
  // The log record of an entry before localisation.
  static nlohmann::json BuildEntry(std::string_view default_text, std::string_view key,
                                   const OperationTrace& trace);

 private:
  // Shared with the sends in flight, which outlive the logger when the platform client hangs.
  struct FailureReport {
    std::chrono::milliseconds interval;
    std::atomic<std::chrono::steady_clock::time_point> last{};
    std::atomic<uint64_t> unreported{0};  // failures since the last line
    void Failed(const std::string& project, const std::string& text);
  };

  void ReportDropped();

  std::shared_ptr<platform::PlatformClient> platform_;
  std::shared_ptr<const i18n::I18n> i18n_;
  OperationLoggerOptions options_;
  std::atomic<std::chrono::steady_clock::time_point> last_drop_report_{};
  std::shared_ptr<FailureReport> failures_;
  WorkQueue sends_;  // last: stopped first, while the members its chores use still exist
};

}  // namespace ds::oplog
