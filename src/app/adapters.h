// Small adapters between modules that do not know each other: the HTTP frame's token store, rate
// limiter and message texts over Redis and the i18n messages, and the data-group service's view of
// the data-source lifecycle. Each is thread-safe when what it wraps is.
#pragma once

#include <memory>
#include <optional>

#include "auth/token_service.h"
#include "catalog/data_source_port.h"
#include "datasource/bibe_sources.h"
#include "http/context.h"
#include "http/rate_limiter.h"
#include "i18n/messages.h"
#include "redis/client.h"
#include "redis/gcra_limiter.h"
#include "redis/loop_pipe.h"
#include "tmpl/system_variables.h"

namespace ds::app {

class RedisRevocationStore final : public auth::RevocationStore {
 public:
  // `direct`: the single Redis server behind `redis`, which the event loops then ask over their own
  // pipelined connections; none (a cluster) leaves every lookup to `redis` on a worker.
  explicit RedisRevocationStore(std::shared_ptr<redis::Client> redis,
                                std::optional<redis::PipeSettings> direct = std::nullopt)
      : redis_(std::move(redis)),
        pipes_(direct ? std::make_unique<redis::PipeDirectory>(std::vector<redis::PipeSettings>{*direct})
                      : nullptr) {}
  Result<bool> Exists(const std::string& key) override { return redis_->Exists(key); }
  void ExistsAsync(const LoopRef& loop, const std::string& key, AsyncDone done) override;

 private:
  std::shared_ptr<redis::Client> redis_;
  std::unique_ptr<redis::PipeDirectory> pipes_;
};

class GcraRateLimiter final : public http::RateLimiter {
 public:
  explicit GcraRateLimiter(std::shared_ptr<redis::GcraLimiter> limiter) : limiter_(std::move(limiter)) {}
  Result<http::RateDecision> Allow(const std::string& key, const http::RateLimit& limit) override;
  void AllowAsync(const LoopRef& loop, const std::string& key, const http::RateLimit& limit,
                  AsyncDone done) override;

 private:
  std::shared_ptr<redis::GcraLimiter> limiter_;
};

class I18nMessages final : public http::MessageTexts {
 public:
  explicit I18nMessages(std::shared_ptr<const i18n::Messages> messages) : messages_(std::move(messages)) {}
  std::string ForError(const std::string& lang, const ResponseError& error) const override {
    return messages_->ForError(lang, error).value_or("");
  }
  std::vector<std::string> Languages() const override { return messages_->AcceptLanguages(); }

 private:
  std::shared_ptr<const i18n::Messages> messages_;
};

// `changed` hears of every source saved, updated or deleted here, for the other instances' pools.
class DataSourceLifecycle final : public catalog::DataSourcePort {
 public:
  using Changed = std::function<void(const std::string& project, const std::string& id)>;
  explicit DataSourceLifecycle(std::shared_ptr<datasource::BiBeSources> be, Changed changed = nullptr)
      : be_(std::move(be)), changed_(std::move(changed)) {}
  Status SaveDatasource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req) override {
    return Tell(req.project_id, req.id, be_->SaveDatasource(ctx, req).store_status);
  }
  Status UpdateDataSource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req) override {
    return Tell(req.project_id, req.id, be_->UpdateDataSource(ctx, req, req.id).store_status);
  }
  Status DeleteDataSource(const metadb::Ctx& ctx, const std::string& project,
                          const std::string& id) override {
    auto r = be_->DeleteDataSource(ctx, project, id);
    if (!r.ok()) return r.error();
    return Tell(project, id, Ok());
  }
  Status ValidateSource(const metadb::Ctx& ctx, const DBSettings& settings) override {
    return be_->ValidateSource(ctx, settings);
  }
  void MaybeDropConnection(const std::string& project, const std::string& id) override {
    (void)be_->pool().MaybeDropConnection(project, id);
  }

 private:
  Status Tell(const std::string& project, const std::string& id, Status st) {
    if (st.ok() && changed_ && !id.empty()) changed_(project, id);
    return st;
  }

  std::shared_ptr<datasource::BiBeSources> be_;
  Changed changed_;
};

// The system-variable cache shared by the service's instances, in the platform's Redis.
class RedisSharedCache final : public tmpl::SharedCache {
 public:
  explicit RedisSharedCache(std::shared_ptr<redis::Client> redis) : redis_(std::move(redis)) {}
  Result<std::optional<std::string>> Get(const std::string& key) override;
  Status Set(const std::string& key, const std::string& value, std::chrono::seconds ttl) override;

 private:
  std::shared_ptr<redis::Client> redis_;
};

}  // namespace ds::app
