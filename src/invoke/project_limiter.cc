/*
 * Admits callers per project and blocks the surplus until a slot is handed to them. Acquire
 * settles the outcome under `mu_`, and the Slot it returns leads back to Release, which passes the
 * slot to a waiter or lowers the counts. While anyone waits, the project's running count stays at
 * its limit, since Release lowers it only when the queue is empty. Reporting and building the
 * error happen after the lock is dropped.
 */
#include "invoke/project_limiter.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ds::invoke {
namespace {

// A deadline's cancellation sets a flag and wakes nobody: waiters look at it this often.
constexpr auto kCancelCheck = std::chrono::milliseconds(200);

}  // namespace

const char* SlotKindName(SlotKind kind) {
  switch (kind) {
    case SlotKind::kInvoke:
      return "invoke";
    case SlotKind::kDatasetPreview:
      return "dataset_preview";
    case SlotKind::kViewPreview:
      return "view_preview";
    case SlotKind::kTableQuery:
      return "table_query";
  }
  return "unknown";
}

const char* SlotOutcomeName(SlotOutcome what) {
  switch (what) {
    case SlotOutcome::kAdmitted:
      return "admitted";
    case SlotOutcome::kWaited:
      return "waited";
    case SlotOutcome::kQueueFull:
      return "queue_full";
    case SlotOutcome::kDeadline:
      return "deadline";
  }
  return "unknown";
}

// The held slot goes back first, while `project_` still names its project; emptying the source
// keeps one slot from being returned twice.
ProjectLimiter::Slot& ProjectLimiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    limiter_ = std::exchange(o.limiter_, nullptr);
    project_ = std::move(o.project_);
  }
  return *this;
}

// Clearing `limiter_` before the call makes a second Release, or the destructor after an explicit
// one, do nothing.
void ProjectLimiter::Slot::Release() {
  if (auto* l = std::exchange(limiter_, nullptr)) l->Release(project_);
}

ProjectLimiter::ProjectLimiter(ProjectLimiterOptions options)
    : options_([&] {
        // With 0 slots every caller would wait for a Release that never comes.
        options.max_running = std::max(1, options.max_running);
        // A negative bound would turn huge in Acquire's cast to size_t, so -1 would mean an almost
        // endless queue.
        options.max_queued = std::max(0, options.max_queued);
        return std::move(options);
      }()) {}

Result<ProjectLimiter::Slot> ProjectLimiter::Acquire(const std::string& project, SlotKind kind,
                                                     const Deadline& deadline) {
  const auto start = Deadline::Clock::now();
  SlotOutcome outcome;
  bool all_waiting = false;  // refused because the waiters of all projects are at their bound
  {
    MutexLock l(mu_);
    // This reference outlives the wait: rehashing does not move map elements, and an entry with
    // waiters is not erased.
    ProjectState& p = projects_[project];
    // Nobody overtakes a waiter: a free slot goes to the queue first (Release hands it on).
    if (p.running < options_.max_running && p.queue.empty()) {
      ++p.running;
      ++running_;
      outcome = SlotOutcome::kAdmitted;
    } else if (p.queue.size() >= static_cast<size_t>(options_.max_queued)) {
      outcome = SlotOutcome::kQueueFull;
    } else if (options_.max_waiting_total > 0 && waiting_ >= options_.max_waiting_total) {
      outcome = SlotOutcome::kQueueFull;
      all_waiting = true;
    } else {
      // The queue points into this stack frame, so the waiter must be off the list before
      // returning: Release pops it, or the timeout branch erases it.
      Waiter w;
      const auto at = p.queue.insert(p.queue.end(), &w);
      ++waiting_;
      while (!w.granted && !deadline.Done()) {
        // With 5 s left the wait lasts 200 ms, with 50 ms left only 50 ms.
        auto until = Deadline::Clock::now() + kCancelCheck;
        if (deadline.HasLimit()) until = std::min(until, *deadline.deadline());
        w.cv.WaitUntil(mu_, until);
      }
      // A grant counts even if the deadline has passed since; refusing it would lose the slot for
      // good.
      if (w.granted) {
        outcome = SlotOutcome::kWaited;  // Release counted the slot as ours and took us off the queue
      } else {
        p.queue.erase(at);
        --waiting_;
        outcome = SlotOutcome::kDeadline;
      }
    }
    if (outcome == SlotOutcome::kQueueFull || outcome == SlotOutcome::kDeadline) {
      if (p.running == 0 && p.queue.empty()) projects_.erase(project);
    }
  }
  Observe(kind, outcome, Deadline::Clock::now() - start);
  if (outcome == SlotOutcome::kAdmitted || outcome == SlotOutcome::kWaited) return Slot(this, project);
  return Busy(outcome, all_waiting);
}

void ProjectLimiter::Release(const std::string& project) {
  MutexLock l(mu_);
  auto it = projects_.find(project);
  if (it == projects_.end()) return;  // cannot happen: a slot's project has an entry
  ProjectState& p = it->second;
  if (!p.queue.empty()) {
    // The slot passes to the oldest waiter as it is: the project's count does not change.
    Waiter* next = p.queue.front();
    p.queue.pop_front();
    --waiting_;
    next->granted = true;
    // Notified under the lock: once it is released, the waiter may return and destroy `cv`.
    next->cv.NotifyOne();
    return;
  }
  --p.running;
  --running_;
  if (p.running <= 0) projects_.erase(it);
}

ProjectLimiter::Figures ProjectLimiter::Read() const {
  MutexLock l(mu_);
  Figures f;
  f.running = running_;
  f.waiting = waiting_;
  for (const auto& [name, p] : projects_) {
    if (p.running >= options_.max_running) ++f.projects_at_limit;
    f.longest_queue = std::max(f.longest_queue, p.queue.size());
  }
  return f;
}

Error ProjectLimiter::Busy(SlotOutcome why, bool all_waiting) const {
  const nlohmann::json data{{"limit", options_.max_running}, {"queued", options_.max_queued}};
  std::string text =
      fmt::format("项目同时运行的调用与预览已达上限 {} 个({})", options_.max_running, options_.limit_setting);
  // Tested first because this refusal also arrives as kQueueFull.
  if (all_waiting) {
    text += fmt::format(", 各项目排队等待的请求合计已达 {} 个", options_.max_waiting_total);
  } else if (why == SlotOutcome::kDeadline) {
    text += ", 请求期限内未轮到";
  } else if (!options_.queue_setting.empty()) {
    text += fmt::format(", 排队已满 {} 个({})", options_.max_queued, options_.queue_setting);
  }
  return Error::New(429, kCodeProjectBusy, data, text + ", 请稍后重试");
}

void ProjectLimiter::Observe(SlotKind kind, SlotOutcome what, std::chrono::duration<double> waited) const {
  if (options_.on_outcome) options_.on_outcome(kind, what, waited);
}

}  // namespace ds::invoke
