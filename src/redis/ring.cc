#include "redis/ring.h"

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

}  // namespace

Ring::Ring(const RingOptions& options) {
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
    shards_.push_back(Shard{std::move(name), h, std::make_unique<SingleClient>(options.addrs[i], co)});
  }
}

Ring::~Ring() = default;

const Ring::Shard* Ring::Owner(std::string_view key) const {
  const Shard* best = nullptr;
  uint64_t best_score = 0;
  uint64_t key_hash = Fnv1a64(key);
  for (const auto& s : shards_) {
    uint64_t score = Mix(key_hash ^ Mix(s.name_hash));
    if (best == nullptr || score > best_score) {
      best = &s;
      best_score = score;
    }
  }
  return best;
}

std::string Ring::ShardFor(std::string_view key) const {
  const Shard* s = Owner(key);
  return s ? s->name : std::string();
}

Result<Client*> Ring::ClientFor(std::string_view key) const {
  const Shard* s = Owner(key);
  if (s == nullptr) return Error::Plain("redis: all ring shards are down");
  return static_cast<Client*>(s->client.get());
}

void Ring::Close() {
  for (auto& s : shards_) s.client->Close();
}

}  // namespace ds::redis
