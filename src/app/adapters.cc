/*
 * Fits Redis-backed parts to the interfaces that the HTTP frame and the template code expect. The
 * asynchronous calls hand their outcome to `done`, where an empty optional means that the event
 * loop got no usable answer; the other calls return theirs directly.
 */
#include "app/adapters.h"

namespace ds::app {

namespace {

http::RateDecision ToDecision(const redis::RateLimitResult& r) {
  http::RateDecision d;
  d.allowed = r.allowed;
  d.remaining = r.remaining;
  d.retry_after = r.retry_after.count() < 0 ? std::chrono::milliseconds(0) : r.retry_after;
  d.reset_after = r.reset_after;
  return d;
}

}  // namespace

Result<http::RateDecision> GcraRateLimiter::Allow(const std::string& key, const http::RateLimit& limit) {
  // A rate of 0 or less counts as 1, here and in AllowAsync, so the limiter is never given a zero
  // rate.
  auto r = limiter_->Allow(key, limit.rate > 0 ? limit.rate : 1);
  if (!r.ok()) return r.error();
  return ToDecision(*r);
}

void GcraRateLimiter::AllowAsync(const LoopRef& loop, const std::string& key, const http::RateLimit& limit,
                                 AsyncDone done) {
  limiter_->AllowAsync(loop, key, limit.rate > 0 ? limit.rate : 1,
                       [done](std::optional<Result<redis::RateLimitResult>> r) {
                         if (!r) return done(std::nullopt);
                         if (!r->ok()) return done(Result<http::RateDecision>(r->error()));
                         done(Result<http::RateDecision>(ToDecision(**r)));
                       });
}

void RedisRevocationStore::ExistsAsync(const LoopRef& loop, const std::string& key, AsyncDone done) {
  // `pipes_` is null when no single server was given; otherwise the directory holds one server,
  // hence index 0.
  redis::LoopPipe* pipe = pipes_ ? pipes_->For(loop, 0) : nullptr;
  if (pipe == nullptr) return done(std::nullopt);
  pipe->Send({"EXISTS", key}, [done](Result<redis::Reply> r) {
    // Anything but a count goes to the blocking lookup, which reports it.
    if (!r.ok() || !r->IsInteger()) return done(std::nullopt);
    done(Result<bool>(r->integer > 0));
  });
}

Result<std::optional<std::string>> RedisSharedCache::Get(const std::string& key) {
  DS_ASSIGN_OR_RETURN(redis::Reply r, redis_->Do({"GET", key}));
  if (r.IsError()) return Error::Plain(r.str);
  // A missing key is a success with an empty optional, kept apart from a failed read.
  if (r.IsNil()) return std::optional<std::string>();
  return std::optional<std::string>(r.str);
}

Status RedisSharedCache::Set(const std::string& key, const std::string& value, std::chrono::seconds ttl) {
  // Value and expiry go in one command, so no entry is stored without a lifetime. Redis refuses an
  // EX of 0, which comes back as the error below.
  DS_ASSIGN_OR_RETURN(redis::Reply r, redis_->Do({"SET", key, value, "EX", std::to_string(ttl.count())}));
  if (r.IsError()) return Error::Plain(r.str);
  return Ok();
}

}  // namespace ds::app
