/*
 * Checks an in-process cache whose entries expire, can be read under related keys, and are dropped
 * when a record changes. Related keys hang off a primary key: dropping the primary takes them
 * along, while dropping a related key leaves the primary. A loader takes Epoch() first, reads its
 * source, then stores through an IfUnchanged call, which refuses the copy if its key was dropped
 * in between. Except in the last test, the caches run without the clean-up thread, so expired
 * entries stay counted until the test removes them.
 */
#include "cache/local_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

namespace ds::cache {
namespace {

using namespace std::chrono_literals;

TEST(CacheKeyTest, Forms) {
  // Without a field name the key uses "id"; given a list of names, only the first one ends up in
  // the key.
  EXPECT_EQ(CacheKey("p1", kCategoryDataGroup, "g1"), "p1/dg/id=g1");
  EXPECT_EQ(CacheKey("p1", kCategoryDataInterface, "k", "key"), "p1/di/key=k");
  EXPECT_EQ(CacheKey("p1", kCategoryView, "v", std::vector<std::string>{"a", "b"}), "p1/view/a=v");
}

TEST(LocalCacheTest, LifetimeFromCacheSec) {
  // Zero and negative settings fall back to 60 s, and larger ones are capped at 600 s, so 601
  // gives 600.
  EXPECT_EQ(LifetimeFromCacheSec(0), 60s);
  EXPECT_EQ(LifetimeFromCacheSec(-5), 60s);
  EXPECT_EQ(LifetimeFromCacheSec(30), 30s);
  EXPECT_EQ(LifetimeFromCacheSec(601), 600s);
}

TEST(LocalCacheTest, EntriesExpireAndAreCleanedWithTheirRelatedKeys) {
  // This clock moves only through Advance, so the checks at 59 s and 60 s are exact and need no
  // sleeping.
  auto clock = std::make_shared<FixedClock>(std::chrono::system_clock::now());
  LocalCache c(60s, clock, false);
  // One call stores two entries, the primary and its related key, and both count in ItemCount
  // below.
  c.SetDefaultWRel("p1/di/id=i1", std::make_shared<const int>(7), {"p1/di/key=k"});
  c.Set("p1/dg/id=g1", 1);
  ASSERT_NE(c.GetAs<int>("p1/di/key=k"), nullptr);
  EXPECT_EQ(*c.GetAs<int>("p1/di/key=k"), 7);

  clock->Advance(59s);
  EXPECT_TRUE(c.Get("p1/dg/id=g1").has_value());
  // At 59 s of 60 one second is left. A margin of 999ms fits inside it, but 1s does not, because
  // the time left must exceed the margin.
  EXPECT_TRUE(c.Has("p1/dg/id=g1", 999ms));
  EXPECT_FALSE(c.Has("p1/dg/id=g1", 1s)) << "a peek with a margin wants the entry to outlive it";
  c.Set("p1/dg/id=g2", 2);  // written later: lives longer
  clock->Advance(1s);
  EXPECT_FALSE(c.Get("p1/dg/id=g1").has_value()) << "invisible once the lifetime has passed";
  // The four are i1, its related key, g1 and g2. Only g2, written at 59 s, survives the clean-up.
  EXPECT_EQ(c.ItemCount(), 4u) << "still stored until the clean-up";
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 1u);
  EXPECT_TRUE(c.Get("p1/dg/id=g2").has_value());
}

TEST(LocalCacheTest, DeletingAPrimaryKeyDropsItsRelatedKeys) {
  LocalCache c(60s, DefaultClock(), false);
  c.SetDefaultWRel("p1/di/id=i1", std::string("row"), {"p1/di/key=k"});
  // Shares the category and field name but was never tied to i1, so its survival shows that the
  // drop follows recorded relations and not key prefixes.
  c.Set("p1/di/key=other", 1);
  c.Delete("p1/di/id=i1");
  EXPECT_FALSE(c.Get("p1/di/key=k").has_value());
  EXPECT_TRUE(c.Get("p1/di/key=other").has_value());
  // Deleting a related key leaves its primary alone.
  c.SetDefaultWRel("p1/di/id=i2", 2, {"p1/di/key=k2"});
  c.Delete("p1/di/key=k2");
  EXPECT_TRUE(c.Get("p1/di/id=i2").has_value());
  // Overwriting is not an eviction.
  c.SetDefaultWRel("p1/di/id=i3", 3, {"p1/di/key=k3"});
  c.Set("p1/di/id=i3", 4);
  EXPECT_TRUE(c.Get("p1/di/key=k3").has_value());
}

// What the other instances hear of: every key this instance's Deletes drop (related keys and keys it
// never stored included), never the drops it applies for them.
TEST(LocalCacheTest, TheDropHookHearsLocalDropsOnly) {
  LocalCache c(60s, DefaultClock(), false);
  std::vector<std::string> heard;
  c.SetDropHook([&](const std::string& key) { heard.push_back(key); });
  c.SetDefaultWRel("p1/di/id=i1", 1, {"p1/di/key=k"});
  c.Delete("p1/di/id=i1");
  c.Delete("p1/dg/id=never-stored");
  // The comparison is ordered: a primary is reported before its related keys, and each drop once.
  EXPECT_EQ(heard, (std::vector<std::string>{"p1/di/id=i1", "p1/di/key=k", "p1/dg/id=never-stored"}));
  heard.clear();
  c.SetDefaultWRel("p1/di/id=i2", 2, {"p1/di/key=k2"});
  c.DeleteFromPeer("p1/di/id=i2");
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(c.Get("p1/di/key=k2").has_value());  // its related keys go too
}

// The drop observer hears every drop, this instance's and the others', and null for everything.
TEST(LocalCacheTest, TheDropObserverHearsEveryDrop) {
  LocalCache c(60s, DefaultClock(), false);
  std::vector<std::string> heard;
  c.SetDropObserver([&](const std::string* key) { heard.push_back(key ? *key : "(all)"); });
  c.SetDefaultWRel("p1/di/id=i1", 1, {"p1/di/key=k"});
  c.Delete("p1/di/id=i1");
  c.DeleteFromPeer("p1/dg/id=g1");
  c.Flush();
  // Switching bypass on empties the cache, so it is heard as a second drop of everything after the
  // Flush.
  c.SetBypass(true);
  EXPECT_EQ(heard, (std::vector<std::string>{"p1/di/id=i1", "p1/di/key=k", "p1/dg/id=g1", "(all)", "(all)"}));
}

// While bypassed the cache keeps nothing, in any store form, and what it held before is gone.
TEST(LocalCacheTest, ABypassedCacheHoldsNothing) {
  LocalCache c(60s, DefaultClock(), false);
  c.Set("p1/dg/id=g1", 1);
  c.SetBypass(true);
  EXPECT_FALSE(c.Get("p1/dg/id=g1").has_value());
  c.Set("p1/dg/id=g2", 2);
  c.SetAbsent("p1/dg/id=g3", 3);
  EXPECT_FALSE(c.Add("p1/dg/id=g4", 4));
  c.SetDefaultWRel("p1/di/id=i1", 5, {"p1/di/key=k"});
  // The epoch is current here, so only the bypass can cause the refusal.
  EXPECT_FALSE(c.SetIfUnchanged("p1/dg/id=g5", 6, c.Epoch()));
  EXPECT_FALSE(c.Has("p1/dg/id=g2"));
  // Reads must happen with bypass off again: while it is on, a miss could not tell a hidden entry
  // from one that was never stored.
  c.SetBypass(false);
  for (const char* key :
       {"p1/dg/id=g1", "p1/dg/id=g2", "p1/dg/id=g3", "p1/dg/id=g4", "p1/di/key=k", "p1/dg/id=g5"}) {
    EXPECT_FALSE(c.Get(key).has_value()) << key;
  }
  c.Set("p1/dg/id=g1", 7);
  EXPECT_TRUE(c.Get("p1/dg/id=g1").has_value());
}

// A loader reads a row, a change commits and drops the key (nothing stored yet), then the loader
// stores its copy: that copy predates the change and must not be kept, in any of the store forms.
TEST(LocalCacheTest, ACopyReadBeforeADropIsAnsweredButNotKept) {
  LocalCache c(60s, DefaultClock(), false);
  struct Case {
    const char* name;
    std::function<bool(uint64_t)> store;
    // The key that is both dropped and read back. In the third case it is the related key, so a
    // drop of that alone must make the store of the whole group fail.
    const char* key;
  };
  const Case cases[] = {
      {"set", [&](uint64_t e) { return c.SetIfUnchanged("p1/dg/id=g1", 1, e); }, "p1/dg/id=g1"},
      {"absent", [&](uint64_t e) { return c.SetAbsentIfUnchanged("p1/dg/id=g2", 0, e); }, "p1/dg/id=g2"},
      {"with related",
       [&](uint64_t e) { return c.SetDefaultWRelIfUnchanged("p1/di/id=i1", 1, {"p1/di/key=k"}, e); },
       "p1/di/key=k"},
  };
  for (const auto& tc : cases) {
    uint64_t epoch = c.Epoch();
    c.Delete(tc.key);  // the change's drop, before anything was stored
    EXPECT_FALSE(tc.store(epoch)) << tc.name;
    EXPECT_FALSE(c.Get(tc.key).has_value()) << tc.name;

    // The same store with an epoch taken after the drop succeeds, which pins the earlier refusal
    // on the stale epoch.
    epoch = c.Epoch();
    EXPECT_TRUE(tc.store(epoch)) << tc.name << ": nothing changed meanwhile";
    EXPECT_TRUE(c.Get(tc.key).has_value()) << tc.name;
  }
  const uint64_t epoch = c.Epoch();
  c.Flush();
  EXPECT_FALSE(c.SetIfUnchanged("p1/dg/id=g3", 3, epoch)) << "a flush drops every key";
}

TEST(LocalCacheTest, AddReplaceAndIncrement) {
  LocalCache c(60s, DefaultClock(), false);
  // Replace needs an existing entry and Add a missing one. The value goes from 1 to 5 by Replace,
  // then to 8 by the increment of 3.
  EXPECT_FALSE(c.Replace("a", int64_t{1}));
  EXPECT_TRUE(c.Add("a", int64_t{1}));
  EXPECT_FALSE(c.Add("a", int64_t{2}));
  EXPECT_TRUE(c.Replace("a", int64_t{5}));
  auto n = c.IncrementInt("a", 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 8);
  EXPECT_FALSE(c.IncrementFloat("a", 1).ok());
  EXPECT_FALSE(c.IncrementInt("missing", 1).ok());
}

TEST(LocalCacheTest, AbsentRowsAreBoundedAndNeverEvictPresentOnes) {
  LocalCache c(60s, DefaultClock(), false);
  c.Set("p1/dg/id=real", int64_t{1});
  c.SetAbsent("p1/dg/id=reused", int64_t{0});
  c.Set("p1/dg/id=reused", int64_t{2});  // the row appeared: no longer an absent entry
  // Goes 500 past the bound, so made-up-0 must be pushed out while the last one, kMaxAbsent + 499,
  // stays.
  for (size_t i = 0; i < LocalCache::kMaxAbsent + 500; ++i)
    c.SetAbsent("p1/dg/id=made-up-" + std::to_string(i), int64_t{0});
  // The two extra are the present rows, real and reused, which do not count towards the bound on
  // absent ones.
  EXPECT_LE(c.ItemCount(), LocalCache::kMaxAbsent + 2);
  EXPECT_TRUE(c.Get("p1/dg/id=real").has_value());
  EXPECT_TRUE(c.Get("p1/dg/id=reused").has_value());
  EXPECT_FALSE(c.Get("p1/dg/id=made-up-0").has_value()) << "the oldest absent entries go first";
  EXPECT_TRUE(c.Get("p1/dg/id=made-up-" + std::to_string(LocalCache::kMaxAbsent + 499)).has_value());
}

TEST(LocalCacheTest, ConcurrentReadersOfOneKeyCauseOneLoadAndShareIt) {
  LocalCache c(60s, DefaultClock(), false);
  std::atomic<int> loads{0};
  std::atomic<bool> release{false};
  constexpr int kReaders = 10;
  std::atomic<int> arrived{0};
  const std::string key = CacheKey("p1", kCategoryDataGroup, "g1");
  auto loader = [&]() -> Result<std::any> {
    // A reader that reaches Do after the first load has ended starts a new one; this second look
    // finds the stored row, so loads stays at 1.
    if (auto hit = c.Get(key)) return *hit;
    ++loads;
    while (!release) std::this_thread::yield();  // held until every reader waits
    auto v = std::make_shared<const std::string>("row");
    c.Set(key, v);
    return std::any(v);
  };
  std::vector<std::shared_ptr<const std::string>> got(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      // Counted before Do is entered, so reaching kReaders does not prove that every reader is
      // waiting; hence the short sleep below.
      ++arrived;
      auto r = c.Do(key, loader);
      ASSERT_TRUE(r.ok());
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed.
      got[i] = std::any_cast<std::shared_ptr<const std::string>>(r.value());
    });
  }
  while (arrived < kReaders) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // let the others reach Do
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get()) << "every reader gets the same object";
}

TEST(LocalCacheTest, FailedLoadsAreSharedButNotCached) {
  LocalCache c(60s, DefaultClock(), false);
  int calls = 0;
  auto fail = [&]() -> Result<std::any> {
    ++calls;
    return Error::Plain("db down");
  };
  auto r = c.Do("p/dg/id=x", fail);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "db down");
  // Same key again: the loader must run a second time, as the error was not stored.
  r = c.Do("p/dg/id=x", fail);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(calls, 2) << "a failure is not remembered";
  EXPECT_FALSE(c.Get("p/dg/id=x").has_value());
}

// Loaders racing changes on many keys (spread over the cache's shards): whatever a loader stores
// after the last change of a key must be the last version, and readers see only stored versions.
TEST(LocalCacheTest, CopiesRacingChangesNeverOutliveTheLastChange) {
  LocalCache c(60s, DefaultClock(), false);
  constexpr int kKeys = 40;
  constexpr int kVersions = 300;
  std::vector<std::atomic<int>> committed(kKeys);
  std::atomic<bool> done{false};
  auto primary = [](int k) { return "p1/di/id=i" + std::to_string(k); };
  auto related = [](int k) { return "p1/di/key=k" + std::to_string(k); };

  std::thread changer([&] {
    for (int v = 1; v <= kVersions; ++v) {
      for (int k = 0; k < kKeys; ++k) {
        // The commit must come before the drop. The other way round, a loader could take its epoch
        // after the drop, still read the old version and be allowed to keep it.
        committed[k].store(v);  // the change commits, then drops its keys
        c.Delete(primary(k));
      }
    }
    done = true;
  });
  auto loader = [&] {
    while (!done) {
      for (int k = 0; k < kKeys; ++k) {
        // Taken before the read: if a loader reads 299 and then 300 is committed and its key
        // dropped, the older epoch gets the 299 refused.
        const auto epoch = c.Epoch();
        const int read = committed[k].load();  // the database read
        c.SetDefaultWRelIfUnchanged(primary(k), read, {related(k)}, epoch);
        if (auto hit = c.Get(related(k))) {
          EXPECT_LE(std::any_cast<int>(*hit), kVersions);
        }
      }
    }
  };
  std::thread l1(loader), l2(loader);
  changer.join();
  l1.join();
  l2.join();
  for (int k = 0; k < kKeys; ++k) {
    for (const auto& key : {primary(k), related(k)}) {
      // A miss is fine, since the last drop may come after the loaders' final store; only a kept
      // older version is an error.
      if (auto hit = c.Get(key)) {
        EXPECT_EQ(std::any_cast<int>(*hit), kVersions) << key;
      }
    }
  }
  EXPECT_TRUE(c.Has(primary(0)) == c.Get(primary(0)).has_value());
  c.Flush();
  EXPECT_FALSE(c.Has(primary(0)));
  EXPECT_EQ(c.ItemCount(), 0u);
}

TEST(LocalCacheTest, CleanupThreadRemovesExpiredEntries) {
  LocalCache c(1s, DefaultClock(), true);
  c.SetDefaultWRel("p/di/id=1", 1, {"p/di/key=a"});
  // Polls for up to 60 × 100ms = 6 s and stops once empty. Expired entries still count until
  // removed, so zero proves the thread deleted both.
  for (int i = 0; i < 60 && c.ItemCount() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.ItemCount(), 0u);
}

}  // namespace
}  // namespace ds::cache
