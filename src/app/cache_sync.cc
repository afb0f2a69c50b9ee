#include "app/cache_sync.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/log.h"

namespace ds::app {

namespace {
// Keys sent in one message at most: a change drops a handful, a burst of changes many more.
constexpr size_t kKeysPerMessage = 500;
// Keys waiting while Redis cannot be reached are bounded: an instance that misses the oldest ones
// cannot hear the channel either, so it bypasses its cache and flushes it when it hears it again.
constexpr size_t kMaxPending = 100000;
}  // namespace

CacheSync::CacheSync(CacheSyncOptions options, std::shared_ptr<cache::LocalCache> cache,
                     std::shared_ptr<redis::Client> redis, std::shared_ptr<metrics::Registry> metrics)
    : options_(std::move(options)),
      cache_(std::move(cache)),
      redis_(std::move(redis)),
      metrics_(std::move(metrics)) {
  // Until the subscription stands, drops of other instances could be missed.
  cache_->SetBypass(true);
  cache_->SetDropHook([this](const std::string& key) { Dropped(key); });
  publisher_ = std::thread([this] { PublishLoop(); });
  reloader_ = std::thread([this] { ReloadLoop(); });
  subscriber_ = std::make_unique<redis::Subscriber>(
      redis::SubscriberOptions{
          .addrs = options_.addrs, .password = options_.password, .channel = options_.channel},
      [this](std::string_view payload) { Received(payload); },
      [this](bool subscribed) {
        if (!subscribed && !stopping_)
          log::Warn("模型缓存的跨实例失效订阅中断: 缓存暂停使用, 直接读取数据库");
        cache_->SetBypass(!subscribed);
        Count(subscribed ? "subscribed" : "unsubscribed");
      });
}

CacheSync::~CacheSync() {
  Stop();
}

void CacheSync::Stop() {
  stopping_ = true;
  if (subscriber_) subscriber_->Stop();
  {
    MutexLock l(mu_);
    stop_ = true;
    cv_.NotifyAll();
  }
  if (publisher_.joinable()) publisher_.join();
  if (reloader_.joinable()) reloader_.join();
}

void CacheSync::SetSourceReloader(SourceReloader reload) {
  MutexLock l(mu_);
  reload_ = std::move(reload);
}

void CacheSync::SourceChanged(const std::string& project, const std::string& id) {
  MutexLock l(mu_);
  if (stop_) return;
  sources_.emplace_back(project, id);
  cv_.NotifyAll();
}

void CacheSync::Dropped(const std::string& key) {
  MutexLock l(mu_);
  if (stop_) return;
  if (pending_.size() >= kMaxPending) pending_.pop_front();
  pending_.push_back(key);
  cv_.NotifyAll();
}

void CacheSync::PublishLoop() {
  for (;;) {
    std::vector<std::string> keys;
    nlohmann::json sources = nlohmann::json::array();
    {
      MutexLock l(mu_);
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stop_ || !pending_.empty() || !sources_.empty(); });
      // What is still queued at the stop goes out first: the other instances need it all the same.
      if (pending_.empty() && sources_.empty()) return;
      while (!pending_.empty() && keys.size() < kKeysPerMessage) {
        keys.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      // A source's change follows the drops of its keys, which the store made before it returned.
      while (!sources_.empty() && sources.size() < kKeysPerMessage) {
        sources.push_back({sources_.front().first, sources_.front().second});
        sources_.pop_front();
      }
    }
    nlohmann::json message = {{"from", options_.instance_id}, {"keys", keys}};
    if (!sources.empty()) message["sources"] = std::move(sources);
    const std::string payload = message.dump();
    auto r = redis_->Do({"PUBLISH", options_.channel, payload});
    if (!r.ok() || r->IsError()) {
      log::Warn("模型缓存失效消息发送失败 ({}个键): {}", keys.size(), r.ok() ? r->str : r.error().Text());
      Count("publish_failed");
    } else {
      Count("published");
    }
  }
}

void CacheSync::Received(std::string_view payload) {
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("keys") || !j["keys"].is_array()) {
    log::Warn("模型缓存失效消息无法解析");
    return;
  }
  if (j.value("from", "") == options_.instance_id) return;
  size_t n = 0;
  for (const auto& k : j["keys"]) {
    if (!k.is_string()) continue;
    cache_->DeleteFromPeer(k.get<std::string>());
    ++n;
  }
  Count("received");
  Count("keys_dropped", static_cast<double>(n));
  if (!j.contains("sources") || !j["sources"].is_array()) return;
  MutexLock l(mu_);
  if (!reload_) return;
  for (const auto& s : j["sources"]) {
    if (!s.is_array() || s.size() != 2 || !s[0].is_string() || !s[1].is_string()) continue;
    std::pair<std::string, std::string> source{s[0].get<std::string>(), s[1].get<std::string>()};
    // One rebuild per source is enough however often it changed meanwhile.
    if (std::find(reloads_.begin(), reloads_.end(), source) == reloads_.end())
      reloads_.push_back(std::move(source));
  }
  cv_.NotifyAll();
}

void CacheSync::ReloadLoop() {
  for (;;) {
    std::pair<std::string, std::string> source;
    SourceReloader reload;
    {
      MutexLock l(mu_);
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stop_ || !reloads_.empty(); });
      if (stop_) return;
      source = std::move(reloads_.front());
      reloads_.pop_front();
      reload = reload_;
    }
    reload(source.first, source.second);
    Count("sources_reloaded");
  }
}

void CacheSync::Count(const char* what, double n) {
  if (!metrics_) return;
  metrics_
      ->Counter("ds_cache_sync_events_total", "Cross-instance cache drops: messages and state changes.",
                {{"event", what}})
      .Add(n);
}

}  // namespace ds::app
