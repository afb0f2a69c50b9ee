/*
 * Answers a read from a kept result, from an identical run already going, or by calling run
 * itself. Get holds mu_ for the lookups and the bookkeeping but releases it around run, so a slow
 * read does not block other keys. entries_, lru_, by_tag_ and bytes_ describe one set of kept
 * results and must change together, which KeepLocked, EraseLocked and Flush see to. Drop and Flush
 * raise epoch_, and Get compares it both before joining a run and before keeping a result.
 */
#include "cache/result_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "cache/local_cache.h"

namespace ds::cache {
namespace {

// A waiter looks at its request's cancellation this often (a deadline alone would wake it itself).
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

}  // namespace

ResultCache::ResultCache(ResultCacheOptions options) : options_(std::move(options)) {}

std::uint64_t ResultCache::Epoch() const {
  MutexLock lock(mu_);
  return epoch_;
}

ResultCache::Outcome ResultCache::Get(const Read& read, const Run& run) {
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(mu_);
    for (;;) {
      if (!read.fresh && read.ttl.count() > 0) {
        auto it = entries_.find(read.key);
        const auto now = options_.clock->Now();
        // The expiry itself is excluded: stored at second 100 with a ttl of 10 s, an entry answers
        // until just before 110 and is erased by the first lookup after that.
        if (it != entries_.end() && now < it->second.expires) {
          ++counts_.hits;
          lru_.splice(lru_.begin(), lru_, it->second.lru);
          return {it->second.value, Source::kHit,
                  std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored)};
        }
        if (it != entries_.end()) EraseLocked(it);
      }
      auto going = flights_.find(read.key);
      if (!options_.collapse || read.fresh || going == flights_.end() || going->second->epoch != read.epoch ||
          read.epoch != epoch_) {
        break;
      }
      // A copy of the pointer, because the runner removes the flight from flights_ before the
      // waiters wake to read it.
      std::shared_ptr<Flight> joined = going->second;
      ++counts_.collapsed;
      while (!joined->done && !read.deadline.Done()) {
        auto step = kCancelCheck;
        // The cast drops fractions and the extra millisecond below makes up for it: with 20.7 ms
        // left the wait is 21 ms, so it wakes after the deadline, not just before.
        if (auto left = read.deadline.Left())
          step = std::min(step, std::chrono::duration_cast<decltype(step)>(*left));
        joined->cv.WaitFor(mu_, step + std::chrono::milliseconds(1), [&] { return joined->done; });
      }
      if (!joined->done) {
        return {Error::Plain(fmt::format("请求已结束({})，未等到相同查询的结果", read.deadline.Reason())),
                Source::kCollapsed};
      }
      if (!joined->abandoned) return {*joined->result, Source::kCollapsed};
      // The runner's request ended before its read did: run it for this caller (or join whoever
      // got there first).
    }
    ++counts_.misses;
    flight = std::make_shared<Flight>();
    flight->epoch = read.epoch;
    // May replace an older flight of the same key, for a fresh read or a newer epoch. Those
    // waiting on the old one hold their own pointer to it.
    flights_[read.key] = flight;
  }

  // Waiters wait for this flight to end: it ends even if the read throws (they then run it
  // themselves), and the exception goes on to this caller's front end.
  Result<Value> result = Error::Plain("result cache: the read threw");
  std::exception_ptr thrown;
  try {
    result = run();
  } catch (...) {
    thrown = std::current_exception();
  }

  {
    MutexLock lock(mu_);
    flight->done = true;
    // Only a failure counts as abandoned: a read that succeeds after its deadline still serves the
    // waiters.
    flight->abandoned = thrown || (!result.ok() && read.deadline.Done());
    flight->result = result;
    // A later caller may have put its own flight under this key, and that one must stay.
    if (auto it = flights_.find(read.key); it != flights_.end() && it->second == flight) flights_.erase(it);
    if (result.ok() && read.ttl.count() > 0 && read.epoch == epoch_ && MayKeep()) KeepLocked(read, *result);
    flight->cv.NotifyAll();
  }
  if (thrown) std::rethrow_exception(thrown);
  return {std::move(result), Source::kRan};
}

void ResultCache::KeepLocked(const Read& read, const Value& value) {
  if (value.bytes > options_.max_bytes / 4 || options_.max_entries == 0) return;
  // Otherwise the key would stand twice in lru_ and its old bytes would stay counted.
  if (auto old = entries_.find(read.key); old != entries_.end()) EraseLocked(old);
  while (!lru_.empty() &&
         (bytes_ + value.bytes > options_.max_bytes || entries_.size() >= options_.max_entries)) {
    ++counts_.evictions;
    EraseLocked(entries_.find(lru_.back()));
  }
  const auto now = options_.clock->Now();
  // Pushed first so that lru_.begin() is this key's node; list iterators stay valid when Get
  // splices the node to the front.
  lru_.push_front(read.key);
  Entry e{value, now, now + read.ttl, read.tags, lru_.begin()};
  for (const auto& tag : read.tags) by_tag_[tag].insert(read.key);
  bytes_ += value.bytes;
  entries_.emplace(read.key, std::move(e));
}

void ResultCache::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  for (const auto& tag : it->second.tags) {
    auto t = by_tag_.find(tag);
    if (t == by_tag_.end()) continue;
    t->second.erase(it->first);
    if (t->second.empty()) by_tag_.erase(t);
  }
  bytes_ -= it->second.value.bytes;
  lru_.erase(it->second.lru);
  // Last, since the steps above still read the key, tags and list position through it.
  entries_.erase(it);
}

void ResultCache::Drop(const std::string& tag) {
  MutexLock lock(mu_);
  // Raised even if nothing is kept under the tag, as a run still going may have read the old
  // record.
  ++epoch_;
  auto t = by_tag_.find(tag);
  if (t == by_tag_.end()) return;
  // A copy, because EraseLocked shrinks this set and removes it once empty.
  const std::vector<std::string> keys(t->second.begin(), t->second.end());
  for (const auto& key : keys) {
    if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
  }
}

void ResultCache::Flush() {
  MutexLock lock(mu_);
  ++epoch_;
  // flights_ is left alone: runs still going answer their waiters but fail the epoch check for
  // keeping.
  entries_.clear();
  lru_.clear();
  by_tag_.clear();
  bytes_ = 0;
}

ResultCacheStats ResultCache::Stats() const {
  MutexLock lock(mu_);
  ResultCacheStats s = counts_;
  s.bytes = bytes_;
  s.entries = entries_.size();
  return s;
}

// Recursive; ["ab", 1] counts 32 + (32 + 2) + 32 = 98.
std::size_t JsonBytes(const nlohmann::json& v) {
  constexpr std::size_t kNode = 32;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return kNode + v.get_ref<const std::string&>().size();
    case nlohmann::json::value_t::array: {
      std::size_t n = kNode;
      for (const auto& e : v) n += JsonBytes(e);
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::size_t n = kNode;
      for (const auto& [k, e] : v.items()) n += k.size() + JsonBytes(e);
      return n;
    }
    case nlohmann::json::value_t::binary:
      return kNode + v.get_binary().size();
    default:
      return kNode;
  }
}

std::string PreviewTag(std::string_view project) {
  return std::string(project) + "/previews";
}

std::vector<std::string> ResultTagsDroppedWith(const std::string& key) {
  std::vector<std::string> tags{key};
  for (CacheCategory category :
       {kCategoryDataGroup, kCategoryDataset, kCategoryDatasetFields, kCategoryView}) {
    const std::string infix = "/" + std::string(category) + "/";
    if (auto at = key.find(infix); at != std::string::npos) {
      tags.push_back(PreviewTag(std::string_view(key).substr(0, at)));
      break;
    }
  }
  return tags;
}

}  // namespace ds::cache
