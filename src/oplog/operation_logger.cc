#include "oplog/operation_logger.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"

namespace ds::oplog {

// Shared by the logger and its send threads, so a send never touches the logger object.
struct OperationLogger::Sends {
  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false;                     // guarded by mu
  uint64_t next_id = 0;                     // guarded by mu
  std::map<uint64_t, std::thread> threads;  // guarded by mu: sends not yet joined
  std::vector<uint64_t> finished;           // guarded by mu: sends whose work is done

  // Joins the threads that have finished their work; call with mu held.
  void ReapLocked() {
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      if (it->second.joinable()) it->second.join();
      threads.erase(it);
    }
    finished.clear();
  }
  bool IdleLocked() const { return threads.size() == finished.size(); }
};

namespace {

struct Entry {
  std::string project;
  nlohmann::json record;
  nlohmann::json params;
  std::chrono::steady_clock::time_point deadline;
};

void Send(platform::PlatformClient& platform, const i18n::I18n& i18n, const Entry& entry) {
  log::Context ctx;
  ctx.project_id = entry.project;
  nlohmann::json localised = i18n.Convert(entry.project, entry.record, entry.params);
  if (std::chrono::steady_clock::now() >= entry.deadline) {
    log::Info(ctx, "保存操作日志报错: {}", "context deadline exceeded");
    return;
  }
  Status st = platform.CreateLog(entry.project, localised);
  if (!st.ok()) log::Info(ctx, "保存操作日志报错: {}", st.error());
}

}  // namespace

OperationLogger::OperationLogger(std::shared_ptr<platform::PlatformClient> platform,
                                 std::shared_ptr<const i18n::I18n> i18n, OperationLoggerOptions options)
    : platform_(std::move(platform)),
      i18n_(std::move(i18n)),
      options_(options),
      sends_(std::make_shared<Sends>()) {}

OperationLogger::~OperationLogger() {
  Stop();
}

nlohmann::json OperationLogger::ParamMap(const LogParams& params) {
  nlohmann::json map = nlohmann::json::object();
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

  Entry entry{trace.project, BuildEntry(default_text, key, trace), ParamMap(params),
              std::chrono::steady_clock::now() + options_.send_deadline};

  std::lock_guard lock(sends_->mu);
  if (sends_->stopped) return;
  sends_->ReapLocked();
  uint64_t id = sends_->next_id++;
  try {
    sends_->threads.emplace(
        id, std::thread([sends = sends_, platform = platform_, i18n = i18n_, entry = std::move(entry), id] {
          Send(*platform, *i18n, entry);
          std::lock_guard done(sends->mu);
          // A send left behind by Stop() is no longer tracked.
          if (sends->threads.count(id) != 0) sends->finished.push_back(id);
          sends->changed.notify_all();
        }));
  } catch (const std::system_error& e) {
    // Out of threads: the entry is lost, the caller is not affected.
    log::Info("保存操作日志报错: {}", e.what());
  }
}

void OperationLogger::WaitIdle() {
  std::unique_lock lock(sends_->mu);
  sends_->changed.wait(lock, [this] { return sends_->IdleLocked(); });
  sends_->ReapLocked();
}

void OperationLogger::Stop() {
  std::unique_lock lock(sends_->mu);
  sends_->stopped = true;
  sends_->changed.wait_for(lock, options_.send_deadline, [this] { return sends_->IdleLocked(); });
  sends_->ReapLocked();
  // Sends still blocked in the platform client hold only shared state; they finish on their own.
  for (auto& [id, thread] : sends_->threads) thread.detach();
  sends_->threads.clear();
}

}  // namespace ds::oplog
