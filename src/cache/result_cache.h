// ResultCache: shares the results of identical reads between callers. Reads with the same key that
// run at the same time run once: the first caller runs it, the others wait (each within its own
// deadline) and get the one result or the one error. When the caller allows it (a time to live), the
// result is also kept and answers the same key until it expires.
//
// Keys must name everything a result depends on (project, record ids, the statement and its
// arguments); tags name the records it was read through (the model cache's keys), and dropping a tag
// drops every result read through that record, at once. A read takes Epoch() before it looks up its
// records: a drop between then and the end of its run means the result may predate a change, so it is
// answered but not kept, and later callers do not join it.
//
// Bounded in bytes and entries, least recently used out first; an entry larger than a quarter of the
// byte bound is never kept. Values are shared as they are: never modify what a caller got.
// Thread-safe; one lock guards everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/deadline.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace ds::cache {

struct ResultCacheOptions {
  std::size_t max_bytes = std::size_t{64} << 20;
  std::size_t max_entries = 10000;
  // False: every caller runs its own read (kept results still answer).
  bool collapse = true;
  // False while kept results could miss drops (the model cache is bypassed): nothing is kept then.
  std::function<bool()> may_keep;
  std::shared_ptr<const Clock> clock = DefaultClock();
};

struct ResultCacheStats {
  std::uint64_t hits = 0;       // answered from a kept result
  std::uint64_t misses = 0;     // ran the read
  std::uint64_t collapsed = 0;  // waited for a run of another caller
  std::uint64_t evictions = 0;  // kept results pushed out by the bounds
  std::size_t bytes = 0;        // of the kept results
  std::size_t entries = 0;
};

class ResultCache {
 public:
  // A result: the value and an estimate of its size in bytes.
  struct Value {
    std::shared_ptr<const void> data;
    std::size_t bytes = 0;
  };
  enum class Source { kRan, kCollapsed, kHit };
  struct Outcome {
    Result<Value> value = Value{};
    Source source = Source::kRan;
    std::chrono::seconds age{0};  // of a kept result
  };
  struct Read {
    std::string key;
    std::vector<std::string> tags;
    std::uint64_t epoch = 0;      // Epoch() before the records behind the read were looked up
    std::chrono::seconds ttl{0};  // how long the result may be kept; zero: shared in flight only
    bool fresh = false;           // neither a kept result nor a run already going answers it
    Deadline deadline;            // of the caller: a wait ends there
  };
  using Run = std::function<Result<Value>()>;

  explicit ResultCache(ResultCacheOptions options = {});
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  std::uint64_t Epoch() const;
  // The kept result of read.key, the result of a run of it already going, or the result of `run`.
  // A run whose caller's request ended (and failed for it) is not handed to the waiters: one of them
  // runs the read again.
  Outcome Get(const Read& read, const Run& run);
  // Drops every result read through `tag`.
  void Drop(const std::string& tag);
  // Drops everything.
  void Flush();
  ResultCacheStats Stats() const;

 private:
  struct Entry {
    Value value;
    Clock::TimePoint stored, expires;
    std::vector<std::string> tags;
    std::list<std::string>::iterator lru;  // in lru_
  };
  struct Flight {
    std::uint64_t epoch = 0;
    bool done = false;
    bool abandoned = false;  // the runner's request ended: waiters run it again
    std::optional<Result<Value>> result;
    CondVar cv;  // on mu_
  };

  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it) REQUIRES(mu_);
  void KeepLocked(const Read& read, const Value& value) REQUIRES(mu_);
  bool MayKeep() const { return !options_.may_keep || options_.may_keep(); }

  const ResultCacheOptions options_;

  mutable Mutex mu_;
  std::uint64_t epoch_ GUARDED_BY(mu_) = 0;  // drops and flushes so far
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::list<std::string> lru_ GUARDED_BY(mu_);  // keys, most recently used first
  std::unordered_map<std::string, std::unordered_set<std::string>> by_tag_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  ResultCacheStats counts_ GUARDED_BY(mu_);  // hits, misses, collapsed, evictions
};

// What a JSON value takes in memory, roughly (its texts plus a node's overhead per value): the size
// of a kept table.
std::size_t JsonBytes(const nlohmann::json& v);

// The tag of every kept preview of a project's datasets and views. A preview reads through several
// records (its dataset, the datasets a union joins, their fields, the source), so it is dropped with
// any of them: any change of the project's BI records or data groups drops them all.
std::string PreviewTag(std::string_view project);

// The tags a drop of the model cache's `key` drops: the key itself and, for a data group, dataset,
// field list or view, its project's PreviewTag.
std::vector<std::string> ResultTagsDroppedWith(const std::string& key);

}  // namespace ds::cache
