// The cluster client against the local three-master Redis Cluster. Two tests move a slot between
// masters (a full move for MOVED, a half-done one for ASK) and put it back in TearDown.
#include "redis/cluster_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "connect_failures.h"
#include "redis/gcra_limiter.h"
#include "redis/key_slot.h"
#include "redis/single_client.h"
#include "support/test_env.h"

namespace ds::redis {
namespace {

// Drives the cluster client and the rate limiter against live masters, including while a slot
// changes owner. The fixture holds two views of the cluster: client_ routes by its cached slot
// map, and admin_ has one plain connection per master to inspect and reshard behind the client's
// back. Tests name keys through a unique prefix and list them in keys_, and note the slots they
// will move in moved_slots_. TearDown depends on both lists: it first restores slot ownership,
// then deletes the keys, then closes the connections.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

ClientOptions ClusterOptions() {
  ClientOptions o;
  o.type = "Cluster";  // any case
  o.addrs = Split(ds::testing::RedisClusterAddrs());
  o.pool_size = 4;
  return o;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connect(ClusterOptions());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // The cast is unchecked; it relies on the type in ClusterOptions making Connect build a
    // ClusterClient. Ownership passes from the released pointer to client_.
    client_.reset(static_cast<ClusterClient*>(c->release()));
    prefix_ = "ds-test:cluster:" + ds::testing::UniqueSuffix() + ":";
    for (const auto& addr : ClusterOptions().addrs) {
      ClientOptions o;
      o.pool_size = 1;  // ASKING and the command after it share the one connection
      admin_[addr] = std::make_unique<SingleClient>(addr, o);
      auto id = admin_[addr]->Do({"CLUSTER", "MYID"});
      ASSERT_TRUE(id.ok() && id->IsString()) << addr;
      // SETSLOT names nodes by id and not by address, so the ids are collected up front.
      ids_[addr] = id->str;
    }
  }

  void TearDown() override {
    // Slots go back first, while the admin connections are open and before the keys are deleted
    // through the client.
    for (auto& [slot, owner] : moved_slots_) RestoreSlot(slot, owner);
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the client may be null
    // here.
    if (client_) {
      for (const auto& k : keys_) (void)client_->Del(k);
      client_->Close();
    }
    for (auto& [addr, c] : admin_) c->Close();
  }

  // Notes the key for deletion in TearDown. It appends to keys_ without a lock, so it must be
  // called from the test's own thread only.
  std::string Key(const std::string& name) {
    keys_.push_back(prefix_ + name);
    return keys_.back();
  }

  // An error sent by Redis comes back as an ordinary reply and is not a test failure here; only a
  // failed exchange is. In that case an error reply is made up so that callers can go on reading
  // fields.
  Reply Admin(const std::string& addr, const std::vector<std::string>& argv) {
    auto r = admin_.at(addr)->Do(argv);
    EXPECT_TRUE(r.ok()) << addr << " " << argv[0] << ": " << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : Reply::String("transport", Reply::Type::kError);
  }
  // For commands that must succeed on the server as well. The failure message reads argv[1], so
  // the command needs at least two words.
  void AdminOk(const std::string& addr, const std::vector<std::string>& argv) {
    Reply r = Admin(addr, argv);
    EXPECT_FALSE(r.IsError()) << addr << " " << argv[0] << " " << argv[1] << ": " << r.str;
  }

  // The owner of `slot` as `addr` sees it.
  std::string OwnerSeenBy(const std::string& addr, int slot) {
    Reply r = Admin(addr, {"CLUSTER", "SLOTS"});
    // Each element of CLUSTER SLOTS is first slot, last slot, then the nodes with the master
    // first; a node starts with its address and port. A slot that no range covers gives an empty
    // string.
    for (const auto& range : r.elements) {
      if (range.elements[0].integer <= slot && slot <= range.elements[1].integer) {
        return range.elements[2].elements[0].str + ":" +
               std::to_string(range.elements[2].elements[1].integer);
      }
    }
    return {};
  }

  // A hash tag of ours whose slot is empty and served by `owner`.
  std::string EmptyTagOn(const std::string& owner, int* slot) {
    // Tries tag0, tag1 and so on without a limit. The tag contains no braces, so KeySlot hashes
    // all of it, and a later key of the form \"{tag}name\" falls into the same slot.
    for (int i = 0;; ++i) {
      std::string tag = prefix_ + "tag" + std::to_string(i);
      *slot = KeySlot(tag);
      if (client_->NodeForSlot(*slot) != owner) continue;
      if (Admin(owner, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(*slot)}).integer == 0) return tag;
    }
  }

  struct SlotToMove {
    int slot;
    std::string from, to, tag;
  };
  // An empty slot of ours and two masters to move it between; TearDown puts it back.
  SlotToMove PickSlotToMove() {
    auto masters = ClusterOptions().addrs;
    SlotToMove m;
    m.from = client_->NodeForSlot(KeySlot(prefix_));
    // Picks a master other than the source: the second address when the source is the first,
    // otherwise the first. The comparison needs the client to name nodes as the address list does.
    m.to = m.from == masters[0] ? masters[1] : masters[0];
    m.tag = EmptyTagOn(m.from, &m.slot);
    // Noted before anything is moved, so TearDown restores the slot even when the test stops
    // halfway.
    moved_slots_.emplace_back(m.slot, m.from);
    return m;
  }

  // The standard resharding steps, as redis-cli --cluster does them.
  void MoveSlot(int slot, const std::string& from, const std::string& to) {
    std::string s = std::to_string(slot);
    // The target is marked IMPORTING before the source is marked MIGRATING. In the other order the
    // source could send clients with ASK to a node that isn't ready to take them.
    AdminOk(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[from]});
    AdminOk(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[to]});
    MigrateKeys(slot, from, to);
    // The new owner is told first. If the source gave the slot up first, it would redirect clients
    // to a node that still points back to it.
    for (const std::string& node : {to, from}) AdminOk(node, {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]});
    for (auto& [addr, c] : admin_) {
      // The remaining masters are told directly instead of waiting for the change to spread
      // through the cluster, so checks right after the move see one owner.
      if (addr != to && addr != from) AdminOk(addr, {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]});
    }
  }

  void MigrateKeys(int slot, const std::string& from, const std::string& to) {
    Reply keys = Admin(from, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"});
    // An empty slot has nothing to send, and MIGRATE needs at least one key.
    if (keys.elements.empty()) return;
    auto colon = to.rfind(':');
    // The empty argument sits where a single key would go and is required when the keys follow
    // KEYS. Then come database 0 and a timeout of 5000 milliseconds.
    std::vector<std::string> argv{"MIGRATE", to.substr(0, colon), to.substr(colon + 1), "", "0", "5000",
                                  "KEYS"};
    for (const auto& k : keys.elements) argv.push_back(k.str);
    AdminOk(from, argv);
  }

  // Puts `slot` back on `owner`, whatever state a failed test left it in.
  void RestoreSlot(int slot, const std::string& owner) {
    std::string s = std::to_string(slot);
    // Clears an IMPORTING or MIGRATING mark left by a half-done move, before ownership is looked
    // at.
    for (auto& [addr, c] : admin_) AdminOk(addr, {"CLUSTER", "SETSLOT", s, "STABLE"});
    for (auto& [addr, c] : admin_) {
      if (addr == owner) continue;
      // Keys left on a node that only imported the slot.
      Reply keys = Admin(addr, {"CLUSTER", "GETKEYSINSLOT", s, "1000"});
      for (const auto& k : keys.elements) {
        if (OwnerSeenBy(addr, slot) == addr) continue;
        (void)admin_[addr]->Do({"ASKING"});
        (void)admin_[addr]->Do({"DEL", k.str});
      }
    }
    std::string current = OwnerSeenBy(owner, slot);
    // Needed only when a move was completed; after a half-done one the owner still sees the slot
    // as its own. An empty result means no owner was found, so there is no source to move from.
    if (current != owner && !current.empty()) MoveSlot(slot, current, owner);
    for (auto& [addr, c] : admin_)
      EXPECT_EQ(OwnerSeenBy(addr, slot), owner) << "slot " << slot << " on " << addr;
  }

  std::unique_ptr<ClusterClient> client_;
  std::string prefix_;
  std::vector<std::string> keys_;
  std::map<std::string, std::unique_ptr<SingleClient>> admin_;
  std::map<std::string, std::string> ids_;
  std::vector<std::pair<int, std::string>> moved_slots_;
};

TEST_F(ClusterTest, KeysInEverySlot) {
  std::vector<std::string> by_slot(kClusterSlots);
  int found = 0;
  // Counts up until each slot has a key. Slots are hit at random, so this takes about ten names
  // per slot on average; later names for a filled slot are ignored.
  for (int i = 0; found < kClusterSlots; ++i) {
    std::string k = prefix_ + std::to_string(i);
    auto& slot_key = by_slot[KeySlot(k)];
    if (slot_key.empty()) {
      slot_key = k;
      ++found;
    }
  }
  // Listed before the first write, so TearDown cleans up if the test stops early.
  keys_ = by_slot;
  // Eight threads over slices of the slot range; the client is shared.
  auto each_slot = [&](const std::function<bool(int)>& op) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Thread t takes slots t, t+8, t+16 and so on: thread 3 handles 3, 11, 19. No two threads
        // touch the same key.
        for (int s = t; s < kClusterSlots; s += 8) failures += op(s) ? 0 : 1;
      });
    }
    for (auto& th : threads) th.join();
    return failures.load();
  };
  EXPECT_EQ(each_slot([&](int s) { return client_->Set(by_slot[s], std::to_string(s)).ok(); }), 0);
  EXPECT_EQ(each_slot([&](int s) {
              auto v = client_->Get(by_slot[s]);
              // The fallback \"?\" can never equal a slot number, so a missing key counts as a
              // failure.
              return v.ok() && v->value_or("?") == std::to_string(s);
            }),
            0);
  // The keys sit where the cluster says their slots are.
  std::map<std::string, int> per_node;
  // Steps of 97 sample 169 slots spread over the whole range, enough to meet all three masters
  // without asking about each key.
  for (int s = 0; s < kClusterSlots; s += 97) {
    std::string node = client_->NodeForSlot(s);
    ++per_node[node];
    EXPECT_EQ(Admin(node, {"EXISTS", by_slot[s]}).integer, 1) << "slot " << s << " on " << node;
  }
  EXPECT_EQ(per_node.size(), 3u);
  EXPECT_EQ(each_slot([&](int s) {
              auto d = client_->Del(by_slot[s]);
              return d.ok() && *d;
            }),
            0);
  // The keys were just deleted, so TearDown needn't send thousands of deletes again.
  keys_.clear();
}

TEST_F(ClusterTest, OneSeedFindsTheOtherMasters) {
  ClientOptions o = ClusterOptions();
  // Keeps a single address, so the other two masters can only become known from the cluster
  // itself.
  o.addrs = {o.addrs.back()};
  ClusterClient one(o);
  std::set<std::string> nodes;
  for (int i = 0; nodes.size() < 3 && i < 1000; ++i) {
    std::string k = Key(std::to_string(i));
    ASSERT_TRUE(one.Set(k, "v").ok());
    // Read through the fixture's client, which knows all the masters, to show that the key was
    // stored where others look for it.
    EXPECT_EQ(client_->Get(k)->value_or("?"), "v");
    nodes.insert(one.NodeForSlot(KeySlot(k)));
  }
  EXPECT_EQ(nodes.size(), 3u);
  one.Close();
}

TEST_F(ClusterTest, MovedAfterReshardingIsFollowedAndRefreshesTheMap) {
  auto [slot, from, to, tag] = PickSlotToMove();
  // Only the part in braces is hashed, so both keys land in the slot that moves.
  std::string k1 = Key("{" + tag + "}one"), k2 = Key("{" + tag + "}two");
  ASSERT_TRUE(client_->Set(k1, "v1").ok());
  // The client must have the old owner in its map before the move, or the redirect below wouldn't
  // be tested.
  ASSERT_EQ(client_->NodeForSlot(slot), from);

  MoveSlot(slot, from, to);
  ASSERT_EQ(Admin(to, {"EXISTS", k1}).integer, 1);

  // The client still believes `from` owns the slot: it is told MOVED and follows.
  EXPECT_EQ(client_->Get(k1)->value_or("?"), "v1");
  // The Get above did more than follow the redirect: the map now names the new owner, so the next
  // Set can go straight there.
  EXPECT_EQ(client_->NodeForSlot(slot), to);
  ASSERT_TRUE(client_->Set(k2, "v2").ok());
  EXPECT_EQ(Admin(to, {"GET", k2}).str, "v2");

  // And back again, keys included.
  MoveSlot(slot, to, from);
  // This key was first written on the other master, so finding it shows that the move back carried
  // keys too.
  EXPECT_EQ(client_->Get(k2)->value_or("?"), "v2");
  EXPECT_EQ(client_->NodeForSlot(slot), from);
}

TEST_F(ClusterTest, AskDuringMigrationIsFollowedWithoutChangingTheMap) {
  auto [slot, from, to, tag] = PickSlotToMove();
  std::string s = std::to_string(slot);
  std::string k = Key("{" + tag + "}ask");

  // Only the first half of a move: no keys are sent and no new owner is declared, so the source
  // still owns the slot but redirects for keys it doesn't hold.
  AdminOk(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[from]});
  AdminOk(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[to]});

  // A new key of a migrating slot belongs to the target: `from` answers ASK.
  Reply direct = Admin(from, {"SET", k, "x"});
  ASSERT_TRUE(direct.IsError());
  EXPECT_EQ(direct.str.rfind("ASK ", 0), 0u) << direct.str;

  ASSERT_TRUE(client_->Set(k, "on-target").ok());
  EXPECT_EQ(client_->Get(k)->value_or("?"), "on-target");
  EXPECT_EQ(client_->NodeForSlot(slot), from);  // ASK is a one-off, the map stays
  // ASKING covers just the next command on the same connection. Without it the target, which
  // doesn't own the slot yet, would answer the GET with MOVED.
  ASSERT_FALSE(Admin(to, {"ASKING"}).IsError());
  EXPECT_EQ(Admin(to, {"GET", k}).str, "on-target");

  EXPECT_TRUE(*client_->Del(k));
  EXPECT_FALSE(client_->Get(k)->has_value());
}

TEST_F(ClusterTest, ConcurrentUseFromManyThreads) {
  constexpr int kThreads = 16, kOps = 200;
  std::vector<std::string> counters;
  for (int i = 0; i < 8; ++i) counters.push_back(Key("counter" + std::to_string(i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // The thread number in the name gives each thread its own keys, so the Get must return
        // exactly what this thread just set. Names are built by hand because Key isn't safe to
        // call from several threads.
        std::string k = prefix_ + "t" + std::to_string(t) + ":" + std::to_string(i % 20);
        // Unique over the whole test: thread 2 at step 5 writes 405, so a reply delivered to the
        // wrong caller would show up.
        std::string v = std::to_string(t * kOps + i);
        if (!client_->Set(k, v, std::chrono::milliseconds(60000)).ok()) ++failures;
        auto got = client_->Get(k);
        if (!got.ok() || got->value_or("") != v) ++failures;
        // The eight counters, unlike the keys above, are shared by all the threads.
        auto inc = client_->Do({"INCR", counters[i % counters.size()]});
        if (!inc.ok() || !inc->IsInteger()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t total = 0;
  for (const auto& c : counters) total += std::stoll(client_->Get(c)->value_or("0"));
  // 16 threads times 200 steps make 3200 increments. A lost one would leave the sum lower, one
  // sent twice would push it higher.
  EXPECT_EQ(total, kThreads * kOps);
  for (int t = 0; t < kThreads; ++t) {
    // Added after the join, since keys_ has no lock. Steps are taken modulo 20, so 20 names per
    // thread cover all the writes.
    for (int i = 0; i < 20; ++i) keys_.push_back(prefix_ + "t" + std::to_string(t) + ":" + std::to_string(i));
  }
}

TEST_F(ClusterTest, ScriptsAndKeylessCommands) {
  // The prefix in the script's comment makes its text, and so its SHA1, new for this run; no node
  // can have it cached from an earlier one.
  Script script("-- " + prefix_ + "\nreturn redis.call('INCRBY', KEYS[1], ARGV[1])");
  // Keys on different masters: the script is loaded on each node on its own NOSCRIPT.
  std::set<std::string> nodes;
  for (int i = 0; nodes.size() < 3 && i < 1000; ++i) {
    std::string k = Key("script" + std::to_string(i));
    auto r = client_->Eval(script, {k}, {"5"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // A new key raised by 5 gives 5; a script run twice on the way through NOSCRIPT would give 10.
    EXPECT_EQ(r->integer, 5);
    nodes.insert(client_->NodeForSlot(KeySlot(k)));
  }
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_TRUE(client_->Ping().ok());
  auto time = client_->Do({"TIME"});
  ASSERT_TRUE(time.ok());
  EXPECT_TRUE(time->IsArray());
  // Keys of two slots in one command: the server's refusal comes back as the reply.
  auto cross = client_->Do({"MGET", Key("{a}x"), Key("{b}y")});
  // The exchange itself succeeds although the command is refused, so the caller has to look at the
  // reply to notice.
  ASSERT_TRUE(cross.ok());
  EXPECT_EQ(cross->str.rfind("CROSSSLOT", 0), 0u) << cross->str;
}

TEST_F(ClusterTest, RateLimitRingOverTheMasters) {
  // Shards are the masters themselves: a key counts on the node serving its slot, whichever shard
  // the ring picked.
  RingOptions o;
  o.addrs = ClusterOptions().addrs;
  auto ring = std::make_shared<Ring>(o);
  GcraLimiter limiter(ring);
  int elsewhere = 0;
  std::set<std::string> nodes;
  for (int i = 0; i < 100 && (nodes.size() < 3 || elsewhere == 0); ++i) {
    std::string key = Key("project" + std::to_string(i) + ":rate");
    std::string owner = client_->NodeForSlot(KeySlot(key));
    nodes.insert(owner);
    // ShardFor gives the shard's index in the address list as text. The count rises when the
    // ring's choice isn't the node that serves the key's slot.
    elsewhere += o.addrs[std::stoi(ring->ShardFor(key))] != owner;
    auto first = limiter.Allow(key, 1);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_TRUE(first->allowed);
    // With a limit of 1 the second request must be refused, which shows that both were counted in
    // the same place despite a redirect.
    auto second = limiter.Allow(key, 1);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->allowed);
    EXPECT_EQ(Admin(owner, {"EXISTS", key}).integer, 1) << key;
  }
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_GT(elsewhere, 0);  // some keys really were redirected
  limiter.Close();
}

// The limiter in cluster mode counts each key on the master of its slot, on an event loop over the
// loop's own pipe once the slot map is known; a moved slot costs one fallback to the blocking form,
// which follows the move, and the count moves with the key.
TEST_F(ClusterTest, RateLimitByKeySlotOnTheLoopAndAcrossAMove) {
  // A client separate from the fixture's, so the limiter's slot map starts empty and isn't
  // refreshed by checks made through client_.
  auto cluster = std::make_shared<ClusterClient>(ClusterOptions());
  GcraLimiter limiter(cluster, PipeSettings{});
  boost::asio::io_context loop;
  const LoopRef ref{&loop, 0, 737373};
  auto allow_on_loop = [&](const std::string& k) {
    // Two layers: the outer optional tells whether the callback ran, the inner one is empty when
    // the loop form gives no result and the blocking form has to be used.
    std::optional<std::optional<Result<RateLimitResult>>> out;
    limiter.AllowAsync(ref, k, 2, [&](std::optional<Result<RateLimitResult>> r) { out = std::move(r); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // An io_context that has run out of work stays stopped, so it is restarted before each use.
    // The loop runs on this thread, so the callback can write to out without a lock.
    loop.restart();
    while (!out && std::chrono::steady_clock::now() < give_up)
      loop.run_one_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(out.has_value()) << k << ": no answer on the loop";
    return out.value_or(std::nullopt);
  };

  std::set<std::string> nodes;
  for (int i = 0; i < 100 && nodes.size() < 3; ++i) {
    std::string key = Key("project" + std::to_string(i) + ":rate");
    std::string owner = client_->NodeForSlot(KeySlot(key));
    nodes.insert(owner);
    auto first = limiter.Allow(key, 2);  // also loads the limiter's slot map
    ASSERT_TRUE(first.ok()) << first.error().Text();
    // With a limit of 2 the blocking call leaves 1 and the call on the loop leaves 0, which shows
    // that the two forms share one count.
    EXPECT_EQ(first->remaining, 1);
    auto second = allow_on_loop(key);
    ASSERT_TRUE(second && second->ok()) << key;
    EXPECT_TRUE((*second)->allowed);
    EXPECT_EQ((*second)->remaining, 0);
    EXPECT_EQ(Admin(owner, {"EXISTS", key}).integer, 1) << key;
  }
  EXPECT_EQ(nodes.size(), 3u);

  SlotToMove m = PickSlotToMove();
  const std::string key = Key("{" + m.tag + "}:rate");
  // Made before the move for two reasons: one of the two requests is used up, and the limiter
  // still has the old owner in its map afterwards.
  auto before = limiter.Allow(key, 2);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  EXPECT_EQ(before->remaining, 1);
  MoveSlot(m.slot, m.from, m.to);
  EXPECT_FALSE(allow_on_loop(key).has_value()) << "a MOVED reply is left to the blocking form";
  auto after = limiter.Allow(key, 2);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_TRUE(after->allowed);
  // Remaining 0 also shows that the attempt on the loop wasn't counted: this is the second request
  // of two, and it was still allowed.
  EXPECT_EQ(after->remaining, 0) << "the count moved with the key";
  auto refused = allow_on_loop(key);
  ASSERT_TRUE(refused && refused->ok()) << "the reloaded map sends the loop to the new master";
  // The third request within a limit of 2. The refusal comes from the new master over the loop,
  // with no further fallback.
  EXPECT_FALSE((*refused)->allowed);
  EXPECT_EQ(Admin(m.to, {"EXISTS", key}).integer, 1);

  EXPECT_TRUE(cluster->CheckReady().ok());
  limiter.Close();
}

TEST(ClusterErrors, ConnectFailures) {
  const std::string secret = "wrong-" + ds::testing::UniqueSuffix();
  // Each row gives a name, a change that breaks the working options and a text for the error. The
  // text for unreachable nodes stops before the port, because it names neither of the two
  // addresses.
  ExpectConnectFailures(ClusterOptions(),
                        {
                            {"bad password", [&](ClientOptions& o) { o.password = secret; }, "AUTH"},
                            {"unreachable",
                             [](ClientOptions& o) {
                               o.addrs = {"127.0.0.1:1", "127.0.0.1:2"};
                             },
                             "dial tcp 127.0.0.1:"},
                            {"not a cluster", [](ClientOptions& o) { o.addrs = {ds::testing::RedisAddr()}; },
                             "cluster support disabled"},
                        });
}

}  // namespace
}  // namespace ds::redis
