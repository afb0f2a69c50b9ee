// CacheSync: the model caches of all instances drop the same keys. Every key a Delete drops here is
// published on a Redis channel (after the change that drops it has committed, which is when the stores
// delete), and every instance that hears it drops the key from its own cache. While an instance
// cannot hear the channel (at start, or after its subscription was lost) its cache is bypassed: it
// keeps nothing and every read goes to the database, so a missed message never leaves a stale entry.
// The cache's lifetime (CacheSec) stays the last safety net.
//
// The same channel carries the data sources changed here: the other instances rebuild (or drop) their
// pooled connection of each, on a thread of their own so that dialling a database never holds up the
// cache drops behind it.
//
// Publishing happens on a thread of its own, so a change never waits for Redis; keys dropped while a
// message is being sent go out together in the next one.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/local_cache.h"
#include "common/thread_annotations.h"
#include "metrics/registry.h"
#include "redis/client.h"
#include "redis/subscriber.h"

namespace ds::app {

struct CacheSyncOptions {
  std::string channel;             // one per service name: the instances that share a platform
  std::string instance_id;         // this instance's, so it skips its own messages
  std::vector<std::string> addrs;  // Redis, for the subscription (any node of a cluster)
  std::string password;
};

class CacheSync {
 public:
  // Hooks into `cache` (its drop hook, and its bypass until subscribed) and starts both threads.
  CacheSync(CacheSyncOptions options, std::shared_ptr<cache::LocalCache> cache,
            std::shared_ptr<redis::Client> redis, std::shared_ptr<metrics::Registry> metrics);
  ~CacheSync();
  CacheSync(const CacheSync&) = delete;
  CacheSync& operator=(const CacheSync&) = delete;

  void Stop();
  // A data source of `project` was saved, changed or deleted here.
  void SourceChanged(const std::string& project, const std::string& id);
  using SourceReloader = std::function<void(const std::string& project, const std::string& id)>;
  // What rebuilds the pooled connection of a source another instance changed, once the pool exists;
  // until then such changes are not applied (the pool is loaded from the database after it).
  void SetSourceReloader(SourceReloader reload);

 private:
  void Dropped(const std::string& key);
  void PublishLoop();
  void ReloadLoop();
  void Received(std::string_view payload);
  void Count(const char* what, double n = 1);

  const CacheSyncOptions options_;
  const std::shared_ptr<cache::LocalCache> cache_;
  const std::shared_ptr<redis::Client> redis_;
  const std::shared_ptr<metrics::Registry> metrics_;  // null: nothing counted
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> pending_ GUARDED_BY(mu_);  // keys not yet published
  std::deque<std::pair<std::string, std::string>> sources_
      GUARDED_BY(mu_);  // changed here, not yet published
  std::deque<std::pair<std::string, std::string>> reloads_ GUARDED_BY(mu_);  // changed elsewhere, to rebuild
  SourceReloader reload_ GUARDED_BY(mu_);
  std::atomic<bool> stopping_{false};  // the subscription's end at a stop is no loss
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread publisher_;
  std::thread reloader_;
  std::unique_ptr<redis::Subscriber> subscriber_;
};

}  // namespace ds::app
