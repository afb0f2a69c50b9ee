/*
 * Runs a background thread that copies project languages from the source into the I18n table. Loop
 * alternates one pass with a wait of one interval, and Stop ends that wait early. `mu_` guards the
 * stop flag and is not held during a pass, so Stop can set the flag while the source is being
 * read.
 */
#include "i18n/language_refresher.h"

#include <utility>

#include "common/log.h"

namespace ds::i18n {

LanguageRefresher::LanguageRefresher(std::shared_ptr<I18n> i18n, std::shared_ptr<const LanguageSource> source,
                                     LanguageRefresherOptions options)
    : i18n_(std::move(i18n)), source_(std::move(source)), options_(options) {}

LanguageRefresher::~LanguageRefresher() {
  Stop();
}

void LanguageRefresher::Start() {
  MutexLock lock(mu_);
  // A second Start does nothing, and neither does a Start after Stop, because the flag is never
  // cleared.
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { Loop(); });
}

void LanguageRefresher::Stop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  // Joined without the lock, which Loop needs in order to finish. A thread cannot join itself,
  // hence the id test.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void LanguageRefresher::Loop() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stop_) return;
    }
    if (Status st = RunPass(); !st.ok()) log::Error("更新国际化配置错误:{}", st.error());
    MutexLock lock(mu_);
    // The predicate runs with mu_ held (inside the wait).
    if (wake_.WaitFor(mu_, options_.interval, [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_; })) return;
  }
}

Status LanguageRefresher::RunPass() {
  const auto deadline = std::chrono::steady_clock::now() + options_.pass_deadline;
  auto projects = source_->GetProjects();
  if (!projects.ok()) return projects.error();
  if (!projects->is_array()) return Ok();
  for (const auto& p : *projects) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) continue;
    // The platform client blocks without a deadline of its own, so the pass bounds itself between calls.
    if (std::chrono::steady_clock::now() >= deadline) return Error::Plain("context deadline exceeded");
    std::string project = p["id"].get<std::string>();
    log::Context ctx;
    ctx.project_id = project;
    auto settings = source_->GetLanguage(project);
    if (!settings.ok()) {
      log::Error(ctx, "GetLanguage错误:{}", settings.error());
      continue;
    }
    if (!settings->has_value()) continue;
    const auto& record = **settings;
    // Stays empty when the record has no text under "language"; storing it then puts the project
    // back on the default language.
    std::string language;
    if (record.is_object()) {
      if (auto it = record.find("language"); it != record.end() && it->is_string())
        language = it->get<std::string>();
    }
    i18n_->SetLanguage(project, language);
  }
  return Ok();
}

}  // namespace ds::i18n
