/*
 * Implements the token revocation lookup and the rate limit over one blocking hiredis connection,
 * with Set and Del for tests to prepare and clear keys. Each public call takes the mutex, makes
 * sure of a connection through Connected, sends one command and checks the reply's type before
 * using it. The connection is opened on first use and replaced after an error. The rate limit runs
 * as a Lua script, so its read and write of the key happen as one step on the server.
 */
#include "test_redis.h"

#include <hiredis/hiredis.h>

#include <cmath>

namespace ds::http::testing {
namespace {

// KEYS[1] key; ARGV burst, rate, period seconds. Returns {allowed, remaining, retry_after, reset_after}.
constexpr char kGcra[] = R"LUA(
redis.replicate_commands()
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local interval = period / rate
local offset = interval * burst
local t = redis.call("TIME")
local now = (t[1] - 1483228800) + (t[2] / 1000000)
local tat = redis.call("GET", KEYS[1])
if not tat then tat = now else tat = tonumber(tat) end
tat = math.max(tat, now)
local new_tat = tat + interval
local diff = now - (new_tat - offset)
local remaining = diff / interval
if remaining < 0 then
  return {0, 0, tostring(-diff), tostring(tat - now)}
end
local reset_after = new_tat - now
if reset_after > 0 then
  redis.call("SET", KEYS[1], new_tat, "EX", math.ceil(reset_after))
end
return {1, math.floor(remaining), "-1", tostring(reset_after)}
)LUA";

// Frees the reply on every return path. The pointer may be null, as hiredis returns null when the
// connection fails.
struct ReplyPtr {
  redisReply* r;
  ~ReplyPtr() {
    if (r) freeReplyObject(r);
  }
};

}  // namespace

TestRedis::TestRedis(const std::string& addr) {
  size_t colon = addr.rfind(':');
  host_ = addr.substr(0, colon);
  port_ = std::stoi(addr.substr(colon + 1));
}

TestRedis::~TestRedis() {
  if (ctx_) redisFree(ctx_);
}

// Callers must hold mu_, since this may free and replace ctx_. A hiredis context can't be reused
// once err is set, so it is dropped and dialled again, with a two-second limit on connecting and
// on each command.
bool TestRedis::Connected() {
  if (ctx_ && !ctx_->err) return true;
  if (ctx_) redisFree(ctx_);
  timeval tv{2, 0};
  ctx_ = redisConnectWithTimeout(host_.c_str(), port_, tv);
  if (ctx_ && !ctx_->err) redisSetTimeout(ctx_, tv);
  return ctx_ && !ctx_->err;
}

Result<bool> TestRedis::Exists(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!Connected()) return Error::Plain("dial tcp " + host_ + ": connection refused");
  // %b takes a pointer and a length, so a key with spaces or zero bytes stays one argument.
  ReplyPtr r{static_cast<redisReply*>(redisCommand(ctx_, "EXISTS %b", key.data(), key.size()))};
  if (!r.r || r.r->type != REDIS_REPLY_INTEGER) return Error::Plain("EXISTS failed");
  return r.r->integer > 0;
}

// The script stores the time at which the key would be idle again. With burst 3, rate 3 and a
// 60-second period, each call moves it 20 seconds on: the first call leaves 2 remaining, and a
// fourth at the same moment is 20 seconds over, so it is refused with retry_after 20 and the key
// unchanged.
Result<RateDecision> TestRedis::Allow(const std::string& key, const RateLimit& limit) {
  std::lock_guard lock(mu_);
  if (!Connected()) return Error::Plain("dial tcp " + host_ + ": connection refused");
  // The period goes to the script in seconds: a count of 1500 becomes "1.500000".
  std::string burst = std::to_string(limit.burst), rate = std::to_string(limit.rate),
              period = std::to_string(limit.period.count() / 1000.0);
  ReplyPtr r{static_cast<redisReply*>(redisCommand(ctx_, "EVAL %s 1 %b %s %s %s", kGcra, key.data(),
                                                   key.size(), burst.c_str(), rate.c_str(), period.c_str()))};
  // The four elements are indexed below, so the shape is checked first. A script error passes on
  // Redis's own text.
  if (!r.r || r.r->type != REDIS_REPLY_ARRAY || r.r->elements != 4) {
    return Error::Plain(r.r && r.r->type == REDIS_REPLY_ERROR ? r.r->str : "EVAL failed");
  }
  RateDecision d;
  d.allowed = r.r->element[0]->integer == 1;
  d.remaining = r.r->element[1]->integer;
  // The script returns times as strings because Redis cuts Lua numbers to integers. Fractions
  // round up, so 0.0204 seconds gives 21 ms and a caller who waits that long is not early. The -1
  // of an allowed call stays -1 and is not scaled.
  auto ms = [](redisReply* e) {
    double s = std::stod(std::string(e->str, e->len));
    return std::chrono::milliseconds(s < 0 ? -1 : static_cast<int64_t>(std::ceil(s * 1000)));
  };
  d.retry_after = ms(r.r->element[2]);
  d.reset_after = ms(r.r->element[3]);
  return d;
}

bool TestRedis::Set(const std::string& key, const std::string& value, int ttl_sec) {
  std::lock_guard lock(mu_);
  if (!Connected()) return false;
  ReplyPtr r{static_cast<redisReply*>(
      redisCommand(ctx_, "SET %b %b EX %d", key.data(), key.size(), value.data(), value.size(), ttl_sec))};
  return r.r && r.r->type == REDIS_REPLY_STATUS;
}

bool TestRedis::Del(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!Connected()) return false;
  ReplyPtr r{static_cast<redisReply*>(redisCommand(ctx_, "DEL %b", key.data(), key.size()))};
  // DEL answers with the number of keys removed, so deleting an absent key also counts as success.
  return r.r && r.r->type == REDIS_REPLY_INTEGER;
}

}  // namespace ds::http::testing
