#include "cache/result_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ds::cache {
namespace {

using namespace std::chrono_literals;
using Value = ResultCache::Value;
using Source = ResultCache::Source;

Value Text(const std::string& s) {
  return Value{std::make_shared<const std::string>(s), s.size()};
}
std::string TextOf(const ResultCache::Outcome& o) {
  return o.value.ok() ? *static_cast<const std::string*>(o.value->data.get())
                      : "error: " + o.value.error().Text();
}

ResultCache::Read ReadOf(const ResultCache& c, const std::string& key, std::chrono::seconds ttl = 0s,
                         std::vector<std::string> tags = {"p/di/id=i1"}) {
  ResultCache::Read r;
  r.key = key;
  r.tags = std::move(tags);
  r.epoch = c.Epoch();
  r.ttl = ttl;
  r.deadline = Deadline::WithTimeout(10s);
  return r;
}

// Callers that start while a run is going get its one result (or its one error); their count is
// what the metrics report.
TEST(ResultCacheTest, ConcurrentIdenticalReadsRunOnce) {
  for (bool fail : {false, true}) {
    ResultCache c;
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    constexpr int kCallers = 20;
    std::vector<ResultCache::Outcome> outcomes(kCallers);
    std::vector<std::thread> threads;
    auto run = [&]() -> Result<Value> {
      ++runs;
      while (!release) std::this_thread::sleep_for(1ms);
      if (fail) return Error::Plain("the database said no");
      return Text("rows");
    };
    threads.emplace_back([&] { outcomes[0] = c.Get(ReadOf(c, "k"), run); });
    while (runs == 0) std::this_thread::sleep_for(1ms);
    for (int i = 1; i < kCallers; ++i)
      threads.emplace_back([&, i] { outcomes[i] = c.Get(ReadOf(c, "k"), run); });
    while (c.Stats().collapsed < kCallers - 1) std::this_thread::sleep_for(1ms);
    release = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    for (int i = 0; i < kCallers; ++i) {
      EXPECT_EQ(TextOf(outcomes[i]), fail ? "error: the database said no" : "rows") << i;
      EXPECT_EQ(outcomes[i].source, i == 0 ? Source::kRan : Source::kCollapsed);
    }
    EXPECT_EQ(c.Stats().misses, 1u);
    EXPECT_EQ(c.Stats().entries, 0u) << "without a lifetime nothing is kept";
  }
}

// A waiter is not handed the failure of a runner whose own request ended: it runs the read itself.
// And a waiter's own deadline ends its wait.
TEST(ResultCacheTest, WaitersKeepTheirOwnDeadlines) {
  ResultCache c;
  std::atomic<bool> started{false}, release{false};
  ResultCache::Read leader = ReadOf(c, "k");
  leader.deadline = Deadline::WithTimeout(10s);
  std::thread first([&] {
    auto o = c.Get(leader, [&]() -> Result<Value> {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      leader.deadline.Cancel();  // the client went away meanwhile
      return Error::Plain("statement cancelled");
    });
    EXPECT_FALSE(o.value.ok());
  });
  while (!started) std::this_thread::sleep_for(1ms);
  ResultCache::Read short_wait = ReadOf(c, "k");
  short_wait.deadline = Deadline::WithTimeout(100ms);
  auto gave_up = c.Get(short_wait, [] { return Result<Value>(Text("not run")); });
  EXPECT_EQ(gave_up.source, Source::kCollapsed);
  EXPECT_NE(TextOf(gave_up).find("请求已结束"), std::string::npos) << TextOf(gave_up);

  std::atomic<int> reruns{0};
  std::thread second([&] {
    auto o = c.Get(ReadOf(c, "k"), [&] {
      ++reruns;
      return Result<Value>(Text("rows"));
    });
    EXPECT_EQ(TextOf(o), "rows");
  });
  while (c.Stats().collapsed < 2) std::this_thread::sleep_for(1ms);
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(reruns, 1);
}

// A read that throws ends its flight: the exception reaches its own caller, and a waiter runs the
// read itself instead of waiting for ever.
TEST(ResultCacheTest, AReadThatThrowsEndsItsFlight) {
  ResultCache c;
  std::atomic<bool> started{false}, release{false};
  std::thread first([&] {
    EXPECT_THROW(c.Get(ReadOf(c, "k"),
                       [&]() -> Result<Value> {
                         started = true;
                         while (!release) std::this_thread::sleep_for(1ms);
                         throw std::runtime_error("driver bug");
                       }),
                 std::runtime_error);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::thread second(
      [&] { EXPECT_EQ(TextOf(c.Get(ReadOf(c, "k"), [] { return Result<Value>(Text("rows")); })), "rows"); });
  while (c.Stats().collapsed < 1) std::this_thread::sleep_for(1ms);
  release = true;
  first.join();
  second.join();
}

// Kept results answer until they expire, until a record they were read through changes, or not at
// all for a caller asking for a fresh one.
TEST(ResultCacheTest, KeptResultsAnswerUntilExpiryDropOrFreshRequest) {
  auto clock = std::make_shared<FixedClock>(std::chrono::system_clock::now());
  ResultCache c({.clock = clock});
  int runs = 0;
  auto run = [&] { return Result<Value>(Text("rows " + std::to_string(++runs))); };
  const std::vector<std::string> tags = {"p/di/id=i1", "p/dg/id=g1"};

  EXPECT_EQ(c.Get(ReadOf(c, "k", 10s, tags), run).source, Source::kRan);
  clock->Advance(4s);
  auto hit = c.Get(ReadOf(c, "k", 10s, tags), run);
  EXPECT_EQ(hit.source, Source::kHit);
  EXPECT_EQ(TextOf(hit), "rows 1");
  EXPECT_EQ(hit.age, 4s);
  clock->Advance(7s);
  EXPECT_EQ(TextOf(c.Get(ReadOf(c, "k", 10s, tags), run)), "rows 2") << "expired";

  for (const std::string& tag : tags) {
    c.Drop(tag);
    EXPECT_EQ(c.Get(ReadOf(c, "k", 10s, tags), run).source, Source::kRan) << tag;
  }
  c.Drop("p/di/id=other");
  EXPECT_EQ(c.Get(ReadOf(c, "k", 10s, tags), run).source, Source::kHit) << "another record's change";
  c.Flush();
  EXPECT_EQ(c.Get(ReadOf(c, "k", 10s, tags), run).source, Source::kRan);

  ResultCache::Read fresh = ReadOf(c, "k", 10s, tags);
  fresh.fresh = true;
  auto f = c.Get(fresh, run);
  EXPECT_EQ(f.source, Source::kRan);
  EXPECT_EQ(TextOf(c.Get(ReadOf(c, "k", 10s, tags), run)), TextOf(f))
      << "a fresh result is kept for the others";
}

// A read that began before a change (its epoch is older) may carry old records: it is answered, but
// neither kept nor joined by callers that began after the change.
TEST(ResultCacheTest, ReadsOlderThanAChangeAreNeitherKeptNorJoined) {
  ResultCache c;
  ResultCache::Read before = ReadOf(c, "k", 60s);
  c.Drop("p/di/id=i1");
  std::atomic<bool> started{false}, release{false};
  std::thread old([&] {
    c.Get(before, [&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return Result<Value>(Text("old rows"));
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto now = c.Get(ReadOf(c, "k", 60s), [] { return Result<Value>(Text("new rows")); });
  EXPECT_EQ(TextOf(now), "new rows");
  EXPECT_EQ(now.source, Source::kRan);
  release = true;
  old.join();
  EXPECT_EQ(TextOf(c.Get(ReadOf(c, "k", 60s), [] { return Result<Value>(Text("again")); })), "new rows");

  ResultCache paused({.may_keep = [] { return false; }});
  paused.Get(ReadOf(paused, "k", 60s), [] { return Result<Value>(Text("rows")); });
  EXPECT_EQ(paused.Stats().entries, 0u);
}

// Bounded in entries and bytes, least recently used out first; an entry over a quarter of the bytes
// is never kept.
TEST(ResultCacheTest, BoundsEvictTheLeastRecentlyUsed) {
  ResultCache c({.max_bytes = 400, .max_entries = 3});
  auto keep = [&](const std::string& key, size_t bytes) {
    return c.Get(ReadOf(c, key, 60s), [&] {
      return Result<Value>(Value{std::make_shared<const int>(1), bytes});
    });
  };
  keep("a", 10);
  keep("b", 10);
  keep("c", 10);
  EXPECT_EQ(keep("a", 10).source, Source::kHit);  // a is now the most recently used
  keep("d", 10);
  EXPECT_EQ(c.Stats().entries, 3u);
  EXPECT_EQ(c.Stats().evictions, 1u);
  EXPECT_EQ(keep("b", 10).source, Source::kRan) << "b was the least recently used";
  EXPECT_EQ(keep("a", 10).source, Source::kHit);

  keep("big", 101);
  EXPECT_EQ(keep("big", 101).source, Source::kRan) << "over a quarter of the bytes";
  for (const char* k : {"e", "f", "g"}) keep(k, 100);
  EXPECT_LE(c.Stats().bytes, 400u);
  EXPECT_EQ(c.Stats().bytes, 300u);
}

// A change of any BI record or data group of a project drops the project's kept previews too.
TEST(ResultCacheTest, ModelCacheDropsMapToResultTags) {
  using Tags = std::vector<std::string>;
  EXPECT_EQ(ResultTagsDroppedWith("p1/di/id=i1"), (Tags{"p1/di/id=i1"}));
  EXPECT_EQ(ResultTagsDroppedWith("p1/dg/id=g1"), (Tags{"p1/dg/id=g1", PreviewTag("p1")}));
  EXPECT_EQ(ResultTagsDroppedWith("p1/dast/id=d1"), (Tags{"p1/dast/id=d1", PreviewTag("p1")}));
  EXPECT_EQ(ResultTagsDroppedWith("p1/dsf/id=d1"), (Tags{"p1/dsf/id=d1", PreviewTag("p1")}));
  EXPECT_EQ(ResultTagsDroppedWith("p1/view/id=v1"), (Tags{"p1/view/id=v1", PreviewTag("p1")}));
}

}  // namespace
}  // namespace ds::cache
