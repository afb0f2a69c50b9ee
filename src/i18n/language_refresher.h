// Keeps the project languages of an `I18n` up to date: one pass at start, then one every interval,
// in a background thread from Start() until Stop() (or destruction). Failures are logged and the
// table keeps its last values. Start/Stop are for the owner's thread; RunPass is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "i18n/i18n.h"
#include "i18n/language_source.h"

namespace ds::i18n {

struct LanguageRefresherOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  // A pass that has run this long reads no further project (the rest wait for the next pass).
  std::chrono::milliseconds pass_deadline{std::chrono::seconds(10)};
};

class LanguageRefresher {
 public:
  LanguageRefresher(std::shared_ptr<I18n> i18n, std::shared_ptr<const LanguageSource> source,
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
  std::shared_ptr<const LanguageSource> source_;
  LanguageRefresherOptions options_;

  Mutex mu_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // only the owner's thread (Start/Stop) touches it
};

}  // namespace ds::i18n
