/*
 * Routes each command to the node serving its key's slot and retries when the cluster answers that
 * the slot is elsewhere or busy. Do turns the key into a slot, takes an address from AddrFor,
 * which calls ReloadSlots when the map has no answer, and sends through the pool from PoolFor.
 * MOVED replies are written back into the map by NoteMoved, while ASK replies redirect a single
 * send. The map, the pools and the loaded and closed flags share mu_, which is released before
 * network calls.
 */
#include "redis/cluster_client.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <set>
#include <thread>

#include "redis/detail/command_key.h"
#include "redis/detail/node_pool.h"
#include "redis/key_slot.h"
#include "redis/single_client.h"

namespace ds::redis {
namespace {

// Redirections followed for one command before giving up (a migration moves a slot at most twice:
// ASK during it, MOVED after it; the rest covers a map that is reloading).
constexpr int kMaxRedirects = 5;

std::string JoinAddr(const std::string& host, int64_t port) {
  // An IPv6 host is bracketed to keep the port apart: `::1` and 6379 give `[::1]:6379`.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string HostOf(const std::string& addr) {
  auto hp = detail::SplitAddr(addr);
  return hp.ok() ? hp->first : std::string("127.0.0.1");
}

bool StartsWith(const std::string& s, std::string_view p) {
  return s.rfind(p, 0) == 0;
}

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381"; a missing host means the replying node's.
bool ParseRedirect(const std::string& err, const std::string& from, int* slot, std::string* addr) {
  auto sp1 = err.find(' ');
  if (sp1 == std::string::npos) return false;
  auto sp2 = err.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return false;
  try {
    *slot = std::stoi(err.substr(sp1 + 1, sp2 - sp1 - 1));
  } catch (...) {
    return false;
  }
  // NoteMoved indexes the map with this slot without checking it again, so an out-of-range number
  // must be refused here.
  if (*slot < 0 || *slot >= kClusterSlots) return false;
  *addr = err.substr(sp2 + 1);
  // `MOVED 3999 :6381` received from `node-a:6379` yields `node-a:6381`.
  if (!addr->empty() && addr->front() == ':') *addr = HostOf(from) + *addr;
  return addr->size() > 1;
}

Result<std::vector<std::string>> ParseSlots(const Reply& r, const std::string& from) {
  if (!r.IsArray()) return Error::Plain("redis: unexpected CLUSTER SLOTS reply");
  // Slots outside the reported ranges stay empty, which AddrFor and CheckReady take as unserved.
  std::vector<std::string> slots(kClusterSlots);
  for (const Reply& range : r.elements) {
    if (!range.IsArray() || range.elements.size() < 3 || !range.elements[2].IsArray() ||
        range.elements[2].elements.size() < 2) {
      return Error::Plain("redis: unexpected CLUSTER SLOTS reply");
    }
    int64_t start = range.elements[0].integer, end = range.elements[1].integer;
    const Reply& master = range.elements[2];
    std::string host = master.elements[0].str;
    if (host.empty() || host == "?") host = HostOf(from);
    std::string addr = JoinAddr(host, master.elements[1].integer);
    // Both bounds are clamped so a bad range cannot write outside the vector. The end is
    // inclusive: 0 to 5460 fills 5461 slots.
    for (int64_t s = std::max<int64_t>(start, 0); s <= end && s < kClusterSlots; ++s) slots[s] = addr;
  }
  return slots;
}

}  // namespace

ClusterClient::ClusterClient(ClientOptions options)
    : options_(std::move(options)),
      pool_size_(options_.pool_size > 0 ? options_.pool_size : DefaultPoolSize()) {}

ClusterClient::~ClusterClient() {
  Close();
}

void ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<detail::NodePool>> pools;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // Taken out under the lock but closed after its release, so mu_ is not held while pools take
    // their own locks. A command holding a pool's shared_ptr keeps that pool alive.
    pools.swap(pools_);
  }
  for (auto& [addr, pool] : pools) pool->Close();
}

std::shared_ptr<detail::NodePool> ClusterClient::PoolFor(const std::string& addr) {
  MutexLock lock(mu_);
  if (closed_) return nullptr;
  // A pool dials on its first command, so creating one here does not block on the network under
  // mu_.
  auto& pool = pools_[addr];
  if (!pool) pool = std::make_shared<detail::NodePool>(addr, detail::SettingsFrom(options_, 0), pool_size_);
  return pool;
}

Status ClusterClient::ReloadSlots() {
  std::vector<std::string> candidates;
  {
    MutexLock lock(mu_);
    if (closed_) return Error::Plain("redis: client is closed");
    std::set<std::string> seen;
    // Seeds come first, then nodes from the current map, so a reload can still work after the
    // seeds are gone. The list is copied because the queries below run without the lock.
    for (const auto& a : options_.addrs) {
      if (seen.insert(a).second) candidates.push_back(a);
    }
    for (const auto& a : slots_) {
      if (!a.empty() && seen.insert(a).second) candidates.push_back(a);
    }
  }
  Error last = Error::Plain("redis: no cluster node");
  for (const auto& addr : candidates) {
    auto pool = PoolFor(addr);
    if (!pool) return Error::Plain("redis: client is closed");
    auto r = pool->Do({"CLUSTER", "SLOTS"});
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    if (r->IsError()) {
      last = Error::Plain(r->str);
      continue;
    }
    auto slots = ParseSlots(*r, addr);
    if (!slots.ok()) {
      last = slots.error();
      continue;
    }
    // The map is replaced only after a full parse; when every candidate fails, the old one stays
    // in use.
    MutexLock lock(mu_);
    slots_ = std::move(slots).value();
    loaded_ = true;
    return Ok();
  }
  return last;
}

std::string ClusterClient::NodeForSlot(int slot) {
  MutexLock lock(mu_);
  if (!loaded_ || slot < 0 || slot >= kClusterSlots) return {};
  return slots_[slot];
}

Result<std::string> ClusterClient::AddrFor(int slot) {
  auto lookup = [&]() -> std::string {
    MutexLock lock(mu_);
    if (!loaded_) return {};
    if (slot >= 0) return slots_[slot];
    // Keyless commands go to a node picked by a random slot, so busier nodes are picked more.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    for (int i = 0; i < kClusterSlots; ++i) {
      const auto& a = slots_[(rng() + i) % kClusterSlots];
      if (!a.empty()) return a;
    }
    return {};
  };
  // Empty means no map yet or an unserved slot; one reload is tried before CLUSTERDOWN is
  // reported.
  std::string addr = lookup();
  if (!addr.empty()) return addr;
  DS_RETURN_IF_ERROR(ReloadSlots());
  addr = lookup();
  if (addr.empty()) return Error::Plain(fmt::format("CLUSTERDOWN Hash slot {} not served", slot));
  return addr;
}

void ClusterClient::NoteMoved(int slot, const std::string& addr) {
  {
    MutexLock lock(mu_);
    // Before the first load slots_ has no elements, so this write would be out of bounds. The
    // patch lets later lookups find the new owner even while another thread reloads.
    if (loaded_) slots_[slot] = addr;
  }
  // A MOVED means the topology changed: reload the whole map once, not once per waiting caller.
  if (!reloading_.exchange(true)) {
    (void)ReloadSlots();
    reloading_ = false;
  }
}

Status ClusterClient::CheckReady() {
  DS_RETURN_IF_ERROR(ReloadSlots());
  std::vector<std::string> masters;
  int unserved = 0;
  {
    MutexLock lock(mu_);
    std::set<std::string> seen;
    for (const auto& a : slots_) {
      if (a.empty()) {
        ++unserved;
      } else if (seen.insert(a).second) {
        masters.push_back(a);
      }
    }
  }
  if (unserved > 0) return Error::Plain(fmt::format("redis cluster: {} slots are not served", unserved));
  for (const auto& addr : masters) {
    auto pool = PoolFor(addr);
    if (!pool) return Error::Plain("redis: client is closed");
    // CLUSTER INFO answers only when the node does, and tells whether it sees every slot served.
    auto r = pool->Do({"CLUSTER", "INFO"});
    if (!r.ok()) return Error::Plain(fmt::format("redis cluster: {}: {}", addr, r.error().Text()));
    if (r->IsError()) return Error::Plain(fmt::format("redis cluster: {}: {}", addr, r->str));
    if (r->str.find("cluster_state:ok") == std::string::npos) {
      return Error::Plain(fmt::format("redis cluster: {}: cluster state is not ok", addr));
    }
  }
  return Ok();
}

Result<Reply> ClusterClient::Do(const std::vector<std::string>& argv) {
  auto key = detail::RoutingKey(argv);
  int slot = key ? KeySlot(*key) : -1;
  DS_ASSIGN_OR_RETURN(std::string addr, AddrFor(slot));
  bool asking = false;
  std::optional<Reply> busy;  // the last TRYAGAIN/CLUSTERDOWN reply, returned when retries run out
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    auto pool = PoolFor(addr);
    if (!pool) return Error::Plain("redis: client is closed");
    auto r = pool->Do(argv, asking);
    // ASKING covers one command, so a later pass sends it again only after a new ASK.
    asking = false;
    if (!r.ok()) {
      // The node may have failed over or left: reload the map so the next call finds the new
      // owner. Only a command that never reached a server (no connection) is sent again.
      if (slot < 0 || reloading_.exchange(true)) return r;
      (void)ReloadSlots();
      reloading_ = false;
      std::string now = NodeForSlot(slot);
      // Relies on Conn::Dial starting its connection errors with `dial tcp`. Other failures may
      // come after the command was sent, when resending could run it twice. The address must
      // differ too, or the next pass would meet the same unreachable node.
      if (StartsWith(r.error().Text(), "dial ") && !now.empty() && now != addr) {
        addr = now;
        continue;
      }
      return r;
    }
    if (!r->IsError()) return r;
    const std::string& err = r->str;
    int to_slot = 0;
    std::string to;
    if (StartsWith(err, "MOVED ") && ParseRedirect(err, addr, &to_slot, &to)) {
      NoteMoved(to_slot, to);
      addr = to;
      continue;
    }
    if (StartsWith(err, "ASK ") && ParseRedirect(err, addr, &to_slot, &to)) {
      // The map is left alone: during a migration the slot still belongs to the node that replied.
      addr = to;
      asking = true;
      continue;
    }
    if (StartsWith(err, "TRYAGAIN") || StartsWith(err, "CLUSTERDOWN")) {
      // Copied, not moved: err refers to r->str and is read again below, and r ends with this
      // pass.
      busy = *r;
      // Waits grow with each pass from 20 to 120 ms, 420 ms in all if all six passes end here.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
      if (StartsWith(err, "CLUSTERDOWN")) {
        (void)ReloadSlots();
        DS_ASSIGN_OR_RETURN(addr, AddrFor(slot));
      }
      continue;
    }
    return r;
  }
  if (busy) return *busy;
  return Error::Plain("redis: too many cluster redirections");
}

}  // namespace ds::redis
