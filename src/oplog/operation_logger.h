// The operation logger: records changes users make in the platform's central operation log, in the
// language of their project. `FireLog` returns at once and never fails; the entry is localised and
// sent by its own background thread. Thread-safe. A send holds shared references only (platform
// client, I18n, its bookkeeping), never the logger itself; Stop() (or the destructor) waits for the
// sends in flight up to the send deadline and joins them, and leaves a send still blocked in the
// platform client past that to finish on its own (its entry is then lost, as at process exit).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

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
  struct Sends;  // the bookkeeping shared with the send threads

  std::shared_ptr<platform::PlatformClient> platform_;
  std::shared_ptr<const i18n::I18n> i18n_;
  OperationLoggerOptions options_;
  std::shared_ptr<Sends> sends_;
};

}  // namespace ds::oplog
