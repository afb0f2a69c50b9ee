// ProjectLimiter: fair sharing of the service between the projects it serves. Invocations and previews
// (interface invocations over HTTP and gRPC, dataset and view previews, table queries) each hold a slot
// of their project while they run; a project has at most `max_running` slots. Callers past it wait in
// their project's queue, first come first served, until a finishing caller hands its slot on or their
// deadline passes; a caller that finds the queue full, or whose deadline passes while it waits, gets a
// busy error (status 429, code 160030080) naming the limits. So one project's load costs the others at
// most its own share of the request threads, never all of them.
//
// Waiting callers hold the thread they run on, so the waiters of all projects together are bounded too
// (`max_waiting_total`): the request threads they may occupy stay a fraction of the pool.
//
//   ProjectLimiter limiter({.max_running = 8, .max_queued = 32, .max_waiting_total = 16});
//   DS_ASSIGN_OR_RETURN(ProjectLimiter::Slot slot, limiter.Acquire(project, SlotKind::kInvoke, deadline));
//   ...  // the slot is given back when `slot` goes out of scope
//
// Thread-safe. The limiter must outlive its slots (the wiring keeps it for the life of the process).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/deadline.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace ds::invoke {

// The business code of the busy answer.
inline constexpr int kCodeProjectBusy = 160030080;

// What a slot is taken for (a metric label).
enum class SlotKind { kInvoke, kDatasetPreview, kViewPreview, kTableQuery };
// How a request for a slot ended (a metric label).
enum class SlotOutcome {
  kAdmitted,   // a slot was free
  kWaited,     // a slot was handed on after a wait
  kQueueFull,  // refused at once: the project's queue (or the waiters of all projects) at the limit
  kDeadline,   // refused: the deadline passed (or was cancelled) while waiting
};
const char* SlotKindName(SlotKind kind);        // "invoke", "dataset_preview", "view_preview", "table_query"
const char* SlotOutcomeName(SlotOutcome what);  // "admitted", "waited", "queue_full", "deadline"

struct ProjectLimiterOptions {
  int max_running = 1;           // slots of one project (App.Invoke.MaxConcurrentPerProject); at least 1
  int max_queued = 4;            // waiters of one project (App.Invoke.MaxQueuedPerProject); 0: none wait
  size_t max_waiting_total = 0;  // waiters of all projects together; 0: no bound of its own
  // The settings behind max_running and max_queued, named in the busy answer (an empty one is not).
  std::string limit_setting = "App.Invoke.MaxConcurrentPerProject";
  std::string queue_setting = "App.Invoke.MaxQueuedPerProject";
  // Called once per Acquire, outside the lock, with the time spent waiting (zero when admitted at once).
  std::function<void(SlotKind, SlotOutcome, std::chrono::duration<double>)> on_outcome;
};

class ProjectLimiter {
 public:
  // A held slot; gives it back (to the first waiter of its project, if any) when destroyed. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : limiter_(std::exchange(o.limiter_, nullptr)), project_(std::move(o.project_)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();

   private:
    friend class ProjectLimiter;
    Slot(ProjectLimiter* limiter, std::string project) : limiter_(limiter), project_(std::move(project)) {}
    ProjectLimiter* limiter_ = nullptr;
    std::string project_;
  };

  // Figures across all projects, for gauges (no project is named).
  struct Figures {
    size_t running = 0;            // slots held
    size_t waiting = 0;            // callers waiting
    size_t projects_at_limit = 0;  // projects holding all their slots
    size_t longest_queue = 0;      // waiters of the project with the most
  };

  explicit ProjectLimiter(ProjectLimiterOptions options);
  ProjectLimiter(const ProjectLimiter&) = delete;
  ProjectLimiter& operator=(const ProjectLimiter&) = delete;

  // A slot of `project`, at once or after waiting (at most until `deadline`; its cancellation is noticed
  // within a fraction of a second). Fails with the busy error (status 429, code 160030080).
  [[nodiscard]] Result<Slot> Acquire(const std::string& project, SlotKind kind, const Deadline& deadline);

  Figures Read() const;
  const ProjectLimiterOptions& options() const { return options_; }

 private:
  // One caller waiting; lives on its own stack and is woken through its own condition variable.
  struct Waiter {
    CondVar cv;
    bool granted = false;  // guarded by mu_: the slot was handed to this waiter
  };
  struct ProjectState {
    int running = 0;
    std::list<Waiter*> queue;  // oldest first
  };

  void Release(const std::string& project);
  Error Busy(SlotOutcome why, bool all_waiting) const;
  void Observe(SlotKind kind, SlotOutcome what, std::chrono::duration<double> waited) const;

  const ProjectLimiterOptions options_;
  mutable Mutex mu_;
  // Projects holding a slot or waiting for one; an entry goes when its project has neither.
  std::unordered_map<std::string, ProjectState> projects_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace ds::invoke
