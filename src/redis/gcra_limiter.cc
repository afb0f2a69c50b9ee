#include "redis/gcra_limiter.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "redis/cluster_client.h"
#include "redis/key_slot.h"

namespace ds::redis {
namespace {

// KEYS[1] the counter; ARGV burst, rate, period (seconds), cost. The stored value is the key's
// theoretical arrival time (TAT) in seconds since 2017-01-01, which keeps the doubles precise.
// Replies {allowed count, remaining, retry_after seconds, reset_after seconds}.
constexpr const char* kGcraScript = R"lua(
if redis.replicate_commands then redis.replicate_commands() end
local key = KEYS[1]
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])

local emission_interval = period / rate
local increment = emission_interval * cost
local burst_offset = emission_interval * burst

local t = redis.call("TIME")
local now = (t[1] - 1483228800) + (t[2] / 1000000)

local tat = redis.call("GET", key)
if not tat then tat = now else tat = tonumber(tat) end
tat = math.max(tat, now)

local new_tat = tat + increment
local allow_at = new_tat - burst_offset
local diff = now - allow_at
if diff < 0 then
  return {0, 0, tostring(-diff), tostring(tat - now)}
end

-- now and the TAT are large doubles: a thousandth of a request absorbs their rounding, so a fresh
-- key reports count - 1 and not count - 2.
local remaining = math.floor(diff / emission_interval + 0.001)
local reset_after = new_tat - now
if reset_after > 0 then
  redis.call("SET", key, string.format("%.6f", new_tat), "EX", math.ceil(reset_after))
end
return {cost, remaining, "-1", tostring(reset_after)}
)lua";

const Script& GcraScript() {
  static const Script script(kGcraScript);
  return script;
}

std::chrono::milliseconds CeilMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000.0 - 1e-6)));
}

// The script's reply as a decision; an error when it is not the four values the script returns.
Result<RateLimitResult> Decode(const Reply& r, int64_t count) {
  if (!r.IsArray() || r.elements.size() != 4) return Error::Plain("rate limit: unexpected script reply");
  RateLimitResult out;
  out.limit = count;
  out.allowed = r.elements[0].integer > 0;
  out.remaining = r.elements[1].integer;
  double retry = std::atof(r.elements[2].str.c_str());
  out.retry_after = out.allowed ? std::chrono::milliseconds(-1) : CeilMillis(retry);
  out.reset_after = CeilMillis(std::atof(r.elements[3].str.c_str()));
  return out;
}

}  // namespace

GcraLimiter::GcraLimiter(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {
  std::vector<PipeSettings> servers;
  const RingOptions& o = ring_->options();
  for (const auto& addr : o.addrs) {
    PipeSettings ps;
    ps.addr = addr;
    ps.password = o.password;
    ps.db = o.db;
    ps.dial_timeout = o.dial_timeout;
    ps.read_timeout = o.read_timeout;
    servers.push_back(std::move(ps));
  }
  pipes_ = std::make_unique<PipeDirectory>(std::move(servers));
}

GcraLimiter::GcraLimiter(std::shared_ptr<ClusterClient> cluster, PipeSettings pipe)
    : cluster_(std::move(cluster)), cluster_pipe_(std::move(pipe)) {
  cluster_pipe_.db = 0;  // a cluster has database 0 only
}

GcraLimiter::~GcraLimiter() = default;

void GcraLimiter::Close() {
  closed_ = true;
  if (ring_) ring_->Close();
  if (cluster_) cluster_->Close();
}

LoopPipe* GcraLimiter::PipeFor(const LoopRef& loop, const std::string& key) {
  if (ring_) return pipes_->For(loop, ring_->ShardIndexFor(key));
  if (loop.context == nullptr) return nullptr;
  // The master as the cluster client last saw it; a stale map costs one MOVED, which sends the
  // request to Allow, and that follows it and reloads the map.
  PipeSettings settings = cluster_pipe_;
  settings.addr = cluster_->NodeForSlot(KeySlot(key));
  if (settings.addr.empty()) return nullptr;
  return &LoopPipeFor(*loop.context, settings);
}

void GcraLimiter::AllowAsync(const LoopRef& loop, const std::string& key, int64_t count, AsyncDone done) {
  if (count <= 0 || closed_) return done(std::nullopt);
  LoopPipe* pipe = PipeFor(loop, key);
  if (pipe == nullptr) return done(std::nullopt);
  const std::string n = std::to_string(count);
  const Script& script = GcraScript();
  auto on_reply = [done, count](Result<Reply> r) {
    if (!r.ok() || r->IsError()) return done(std::nullopt);
    auto d = Decode(*r, count);
    if (!d.ok()) return done(std::nullopt);
    done(std::move(d));
  };
  pipe->Send({"EVALSHA", script.sha1(), "1", key, n, n, "1", "1"},
             [pipe, key, n, on_reply, &script](Result<Reply> r) {
               // A server that has not seen the script yet (or flushed it) gets its text once.
               if (r.ok() && r->IsError() && r->str.rfind("NOSCRIPT", 0) == 0) {
                 return pipe->Send({"EVAL", script.source(), "1", key, n, n, "1", "1"}, on_reply);
               }
               on_reply(std::move(r));
             });
}

Result<RateLimitResult> GcraLimiter::Allow(const std::string& key, int64_t count) {
  if (count <= 0) return Error::Plain(fmt::format("rate limit: count must be positive, got {}", count));
  Client* client = cluster_.get();
  if (ring_) {
    DS_ASSIGN_OR_RETURN(client, ring_->ClientFor(key));
  }
  std::string n = std::to_string(count);
  DS_ASSIGN_OR_RETURN(Reply r, client->Eval(GcraScript(), {key}, {n, n, "1", "1"}));
  return Decode(r, count);
}

}  // namespace ds::redis
