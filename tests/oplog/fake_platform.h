// An in-memory stand-in for the platform's project, settings and log services.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_client.h"

namespace ds::oplog::testing {

// Stands in for the platform client in tests that run code on other threads. The overrides record
// what they were asked under one mutex and signal one condition variable, and the Await methods
// block on it until a recorded state is reached, so tests need no sleeps. They wait without a
// timeout: a condition that never comes true hangs the test.
class FakePlatform : public platform::PlatformClient {
 public:
  struct Log {
    std::string project;
    nlohmann::json entry;
  };

  // Configuration; set before use.
  nlohmann::json projects = nlohmann::json::array();
  std::map<std::string, nlohmann::json> settings;  // project -> array of settings records
  std::set<std::string> failing_settings;          // projects whose QuerySetting fails
  bool fail_projects = false;
  bool fail_logs = false;

  Result<nlohmann::json> QueryProject() override { return QueryProjectAvailable(); }
  Result<nlohmann::json> QueryProjectAvailable() override {
    std::lock_guard lock(mu_);
    ++platform_calls_;
    if (fail_projects) return Error::Plain("查询项目失败");
    return projects;
  }
  Result<nlohmann::json> QuerySetting(const std::string& project) override {
    std::lock_guard lock(mu_);
    ++platform_calls_;
    // The read is recorded before the failure check, so AwaitSettingsRead also returns for a
    // project whose settings fail. It shows that the read has begun, not that the caller has
    // handled the answer.
    settings_read_.insert(project);
    changed_.notify_all();
    if (failing_settings.count(project)) return Error::Plain("查询设置失败");
    auto it = settings.find(project);
    // A project without configured settings gets an empty array, not an error.
    return it == settings.end() ? nlohmann::json::array() : it->second;
  }
  Result<nlohmann::json> GetTableSchema(const std::string&, const std::string&) override {
    return Error::Plain("not supported");
  }
  Status CreateLog(const std::string& project, const nlohmann::json& entry) override {
    std::unique_lock lock(mu_);
    ++platform_calls_;
    // The start is counted and signalled before the wait below, so a test can tell that a send is
    // blocked here.
    ++sends_started_;
    changed_.notify_all();
    // Waiting releases the mutex, so other calls, and Hold itself, can go on while this send is
    // held.
    changed_.wait(lock, [this] { return !hold_; });
    // The flag is looked at only after the hold ends. A failed send stores no entry, so AwaitLogs
    // does not count it, though PlatformCalls does.
    if (fail_logs) return Error::Plain("日志服务不可用");
    logs_.push_back({project, entry});
    changed_.notify_all();
    return Ok();
  }
  Result<nlohmann::json> GetRecord(const std::string&, const std::string&, const std::string&) override {
    return Error::Plain("not supported");
  }
  Result<nlohmann::json> GetSystemVariable(const std::string&, const std::string&) override {
    return Error::Plain("not supported");
  }

  std::vector<Log> Logs() {
    // The list is copied under the lock, so the caller can walk it while further sends arrive.
    std::lock_guard lock(mu_);
    return logs_;
  }
  int PlatformCalls() {
    std::lock_guard lock(mu_);
    return platform_calls_;
  }
  // While held, CreateLog blocks (a log service that hangs).
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    // Wakes the held sends; each checks hold_ again, so a call with true leaves them waiting.
    changed_.notify_all();
  }
  void AwaitSettingsRead(const std::string& project) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return settings_read_.count(project) != 0; });
  }
  void AwaitLogs(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return logs_.size() >= n; });
  }
  void AwaitSendsStarted(int n) {
    std::unique_lock lock(mu_);
    // The count includes sends that are still held or that fail later, unlike AwaitLogs, which
    // needs stored entries.
    changed_.wait(lock, [&] { return sends_started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Log> logs_;                // guarded by mu_
  int platform_calls_ = 0;               // guarded by mu_
  std::set<std::string> settings_read_;  // guarded by mu_
  int sends_started_ = 0;                // guarded by mu_
  bool hold_ = false;                    // guarded by mu_
};

}  // namespace ds::oplog::testing
