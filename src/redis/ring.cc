/*
 * Picks the server for a key by scoring the key against each shard name and taking the highest
 * score. The ring's lookups all go through Owner, which reads a shard list fixed by the
 * constructor and so needs no lock. Commands run through ShardClient, which tries its own server
 * first and on a MOVED or ASK answer repeats the command once on the node named there, through a
 * client kept for later use.
 */
#include "redis/ring.h"

#include <map>

#include "common/thread_annotations.h"
#include "redis/single_client.h"

namespace ds::redis {
namespace {

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// splitmix64's finaliser: spreads the combined hashes so every shard's score is independent.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

bool StartsWith(const std::string& s, std::string_view p) {
  // Searching backwards from position 0 can match only at the start, without scanning the string.
  return s.rfind(p, 0) == 0;
}

// A shard that is a Redis Cluster master answers MOVED or ASK for keys of slots it does not serve.
// The shard then follows that one redirection, so a ring over cluster masters counts each key on
// the node that serves it instead of failing.
class ShardClient final : public Client {
 public:
  ShardClient(std::string addr, ClientOptions options)
      : options_(std::move(options)), primary_(std::move(addr), options_) {}

  Result<Reply> Do(const std::vector<std::string>& argv) override {
    DS_ASSIGN_OR_RETURN(Reply r, primary_.Do(argv));
    if (!r.IsError()) return r;
    bool ask = StartsWith(r.str, "ASK ");
    if (!ask && !StartsWith(r.str, "MOVED ")) return r;
    auto sp = r.str.rfind(' ');
    std::string to = r.str.substr(sp + 1);
    // "MOVED 3999 host:6381" yields "host:6381"; an empty host, as in ":6381", means the host that
    // answered, so the primary's own is put in front.
    if (!to.empty() && to.front() == ':') to = primary_.addr().substr(0, primary_.addr().rfind(':')) + to;
    SingleClient* other = Other(to);
    if (other == nullptr) return Error::Plain("redis: client is closed");
    return other->DoAsking(argv, ask);
  }

  void Close() override {
    primary_.Close();
    MutexLock lock(mu_);
    // Set under the lock that Other takes, so no client is created after the loop below has closed
    // the existing ones.
    closed_ = true;
    for (auto& [addr, c] : others_) c->Close();
  }

 private:
  // The pointer stays valid after the lock is released, because entries are not removed from
  // others_ while this object lives.
  SingleClient* Other(const std::string& addr) {
    MutexLock lock(mu_);
    if (closed_) return nullptr;
    auto& c = others_[addr];
    if (!c) c = std::make_unique<SingleClient>(addr, options_);
    return c.get();
  }

  // Declared ahead of primary_, whose initialiser reads it.
  const ClientOptions options_;
  SingleClient primary_;
  Mutex mu_;
  std::map<std::string, std::unique_ptr<SingleClient>> others_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

Ring::Ring(const RingOptions& options) : options_(options) {
  ClientOptions co;
  co.password = options.password;
  co.db = options.db;
  co.pool_size = options.pool_size;
  co.dial_timeout = options.dial_timeout;
  co.read_timeout = options.read_timeout;
  co.write_timeout = options.write_timeout;
  for (size_t i = 0; i < options.addrs.size(); ++i) {
    std::string name = std::to_string(i);
    uint64_t h = Fnv1a64(name);
    shards_.push_back(Shard{std::move(name), h, std::make_unique<ShardClient>(options.addrs[i], co)});
  }
}

Ring::~Ring() = default;

const Ring::Shard* Ring::Owner(std::string_view key) const {
  const Shard* best = nullptr;
  uint64_t best_score = 0;
  uint64_t key_hash = Fnv1a64(key);
  for (const auto& s : shards_) {
    uint64_t score = Mix(key_hash ^ Mix(s.name_hash));
    // The null test lets a first score of 0 win; on a tie the lower index stays.
    if (best == nullptr || score > best_score) {
      best = &s;
      best_score = score;
    }
  }
  return best;
}

size_t Ring::ShardIndexFor(std::string_view key) const {
  const Shard* s = Owner(key);
  return s ? static_cast<size_t>(s - shards_.data()) : shards_.size();
}

std::string Ring::ShardFor(std::string_view key) const {
  const Shard* s = Owner(key);
  return s ? s->name : std::string();
}

Result<Client*> Ring::ClientFor(std::string_view key) const {
  const Shard* s = Owner(key);
  if (s == nullptr) return Error::Plain("redis: all ring shards are down");
  return s->client.get();
}

void Ring::Close() {
  for (auto& s : shards_) s.client->Close();
}

}  // namespace ds::redis
