// Keeps the project languages of an `I18n` up to date: one pass at start, then one every interval,
// in a background thread from Start() until Stop() (or destruction). Failures are logged and the
// table keeps its last values. Start/Stop are for the owner's thread; RunPass is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result.h"
#include "oplog/i18n.h"
#include "oplog/setting_i18n.h"

namespace ds::oplog {

struct LanguageRefresherOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  // A pass that has run this long reads no further project (the rest wait for the next pass).
  std::chrono::milliseconds pass_deadline{std::chrono::seconds(10)};
};

class LanguageRefresher {
 public:
  LanguageRefresher(std::shared_ptr<I18n> i18n, std::shared_ptr<const SettingI18n> source,
                    LanguageRefresherOptions options = {});
  ~LanguageRefresher();  // Stop()
  LanguageRefresher(const LanguageRefresher&) = delete;
  LanguageRefresher& operator=(const LanguageRefresher&) = delete;

  void Start();
  // Wakes the thread and joins it; a pass in progress finishes first. Idempotent.
  void Stop();

  // One pass: read the projects, then each project's language. Fails only when the project list
  // cannot be read or the deadline passed; a failing project is logged and skipped.
  [[nodiscard]] Status RunPass();

 private:
  void Loop();

  std::shared_ptr<I18n> i18n_;
  std::shared_ptr<const SettingI18n> source_;
  LanguageRefresherOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ds::oplog
