// The etcd client against the local etcd (and a private one with authentication enabled).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "etcd/client.h"
#include "support/sockets.h"
#include "support/test_env.h"

namespace ds::etcd {
namespace {

using namespace std::chrono_literals;

// Connects with defaults for whatever the caller left open. A failure is recorded without ending
// the test and yields null, so callers must assert the pointer before using it.
std::shared_ptr<Client> MustConnect(EtcdOptions o = {}) {
  if (o.endpoints.empty()) o.endpoints = {testing::EtcdEndpoint()};
  // With a zero dial timeout Connect returns without waiting, so a server that is down would only
  // show up at the first call.
  if (o.dial_timeout.count() == 0) o.dial_timeout = 5s;
  auto c = Client::Connect(o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
  return c.ok() ? *c : nullptr;
}

TEST(PrefixRangeEnd, IncrementsLastByteBelowFF) {
  // The end is the smallest key after every key with the prefix: "/a/" ends in 0x2F, which becomes
  // 0x30, "0". A trailing 0xFF cannot be raised, so it is dropped and the byte before it is
  // incremented. With no byte left to raise, the result is a single NUL, which etcd reads as "to
  // the end of the key space".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/", "/a0"},
      {"abc", "abd"},
      {std::string("a\xff", 2), "b"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixRangeEnd(c.in), c.want) << c.in;
}

// Gives each test its own key prefix, so that runs sharing one etcd do not see each other's keys.
class EtcdKv : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = MustConnect();
    ASSERT_TRUE(client_);
    prefix_ = "/ds-test/" + testing::UniqueSuffix() + "/";
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed. The prefix is set only after the client was checked,
    // so a non-null client means the prefix is not empty and the delete stays within this test's
    // keys.
    if (client_) (void)client_->Delete(prefix_, true);
  }
  std::shared_ptr<Client> client_;
  std::string prefix_;
};

TEST_F(EtcdKv, PutGetPrefixDelete) {
  ASSERT_TRUE(client_->Put(prefix_ + "b", "2").ok());
  ASSERT_TRUE(client_->Put(prefix_ + "a", "1").ok());
  // This key begins with the text of key "a", so it shows that the plain Get and Delete below
  // match one exact key.
  ASSERT_TRUE(client_->Put(prefix_ + "a/x.json", R"({"k":"v"})").ok());
  // A sibling that shares the prefix text but not the folder stays out of the prefix read.
  std::string sibling = prefix_.substr(0, prefix_.size() - 1) + "0";
  // The sibling is exactly the range end of the prefix, its last "/" raised to "0", and so the
  // first key the half-open range must leave out.
  ASSERT_TRUE(client_->Put(sibling, "outside").ok());

  auto one = client_->Get(prefix_ + "a");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].value, "1");
  EXPECT_GT((*one)[0].mod_revision, 0);

  auto missing = client_->Get(prefix_ + "nope");
  ASSERT_TRUE(missing.ok());
  // A missing key is a successful answer with no entries, not an error.
  EXPECT_TRUE(missing->empty());

  auto all = client_->GetPrefix(prefix_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // Results come in key order, although "b" was written first.
  EXPECT_EQ((*all)[0].key, prefix_ + "a");
  EXPECT_EQ((*all)[1].key, prefix_ + "a/x.json");
  EXPECT_EQ((*all)[2].key, prefix_ + "b");

  auto del_one = client_->Delete(prefix_ + "a");
  ASSERT_TRUE(del_one.ok());
  EXPECT_EQ(*del_one, 1);
  auto del_rest = client_->Delete(prefix_, true);
  ASSERT_TRUE(del_rest.ok());
  EXPECT_EQ(*del_rest, 2);
  auto sib = client_->Get(sibling);
  ASSERT_TRUE(sib.ok());
  EXPECT_EQ(sib->size(), 1u);
  // The sibling lies outside the prefix, so TearDown would not remove it.
  ASSERT_TRUE(client_->Delete(sibling).ok());
}

TEST_F(EtcdKv, LeaseBindsKeysUntilRevoked) {
  auto lease = client_->Grant(30);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  EXPECT_EQ(lease->ttl, 30);
  ASSERT_TRUE(client_->Put(prefix_ + "leased", "x", lease->id).ok());

  auto ttl = client_->TimeToLive(lease->id, true);
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->granted_ttl, 30);
  EXPECT_GT(ttl->ttl, 0);
  ASSERT_EQ(ttl->keys.size(), 1u);
  EXPECT_EQ(ttl->keys[0], prefix_ + "leased");

  auto kept = client_->KeepAliveOnce(lease->id);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(*kept, 30);

  ASSERT_TRUE(client_->Revoke(lease->id).ok());
  auto gone = client_->Get(prefix_ + "leased");
  ASSERT_TRUE(gone.ok());
  // Revoking a lease deletes the keys attached to it.
  EXPECT_TRUE(gone->empty());
  auto after = client_->KeepAliveOnce(lease->id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 0) << "a revoked lease reports no time left";
  auto ttl_after = client_->TimeToLive(lease->id);
  ASSERT_TRUE(ttl_after.ok());
  // For an unknown lease etcd answers this query with -1, whereas a keep-alive reports 0; neither
  // is an error.
  EXPECT_EQ(ttl_after->ttl, -1);
}

TEST(EtcdConnect, Failures) {
  EtcdOptions none;
  EXPECT_FALSE(Client::Connect(none).ok()) << "no endpoints";

  EtcdOptions dead;
  // Nothing is expected to listen on port 1, so connections are refused.
  dead.endpoints = {"127.0.0.1:1"};
  dead.dial_timeout = 300ms;
  EXPECT_FALSE(Client::Connect(dead).ok()) << "dial timeout";

  // Without a dial timeout the connect does not wait; the first call reports the failure.
  dead.dial_timeout = 0ms;
  dead.request_timeout = 1s;
  auto lazy = Client::Connect(dead);
  ASSERT_TRUE(lazy.ok());
  EXPECT_FALSE((*lazy)->Get("/x").ok());
}

TEST(EtcdConnect, FailsOverToAReachableEndpoint) {
  EtcdOptions o;
  // The dead endpoint comes first, so success requires moving on to the second one.
  o.endpoints = {"http://127.0.0.1:1", "http://" + testing::EtcdEndpoint()};
  o.dial_timeout = 5s;
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Get("/ds-test/failover").ok());
}

TEST(EtcdConnect, AutoSyncRefreshesTheEndpointList) {
  EtcdOptions o;
  o.endpoints = {testing::EtcdEndpoint()};
  o.auto_sync_interval = 50ms;
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  bool synced = false;
  // Waits at most about 10 s, 200 rounds of 50 ms.
  for (int i = 0; i < 200 && !synced; ++i) {
    auto eps = c->Endpoints();
    synced = !eps.empty() && eps[0].rfind("http://", 0) == 0;
    if (!synced) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(synced);
  EXPECT_TRUE(c->Get("/ds-test/auto-sync").ok());
  c->Close();  // stops the refresher
}

TEST(EtcdConnect, SyncTakesTheMembersClientUrls) {
  EtcdOptions o;
  o.endpoints = {testing::EtcdEndpoint()};
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Sync().ok());
  auto eps = c->Endpoints();
  ASSERT_FALSE(eps.empty());
  EXPECT_EQ(eps[0].rfind("http://", 0), 0u) << eps[0];
  // The addresses the members advertise must be usable, not merely listed.
  EXPECT_TRUE(c->Get("/ds-test/after-sync").ok());
  c->Close();
  EXPECT_FALSE(c->Get("/ds-test/closed").ok());
}

// A private etcd with authentication enabled on free ports; removed afterwards.
class EtcdAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ds-etcd-auth-" + testing::UniqueSuffix());
    int client_port = ds::testing::FreePort(), peer_port = ds::testing::FreePort();
    endpoint_ = "127.0.0.1:" + std::to_string(client_port);
    std::string peer = "http://127.0.0.1:" + std::to_string(peer_port);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::string client = "http://" + endpoint_;
      // The name before "=" must match --name, and the URL must match the advertised peer URL, or
      // etcd refuses to start.
      std::string cluster = "auth=" + peer;
      std::string log = (dir_.string() + ".log");
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "w", stderr);
      execlp("etcd", "etcd", "--name", "auth", "--data-dir", dir_.c_str(), "--listen-client-urls",
             client.c_str(), "--advertise-client-urls", client.c_str(), "--listen-peer-urls", peer.c_str(),
             "--initial-advertise-peer-urls", peer.c_str(), "--initial-cluster", cluster.c_str(),
             "--auth-token-ttl", "1", nullptr);
      // Reached only when exec failed. _exit keeps the child from running the test program's exit
      // handlers; the parent notices through the failing Connect.
      _exit(127);
    }
    EtcdOptions o;
    o.endpoints = {endpoint_};
    // The server has only just been forked, so this timeout also covers its start.
    o.dial_timeout = 20s;
    ASSERT_TRUE(Client::Connect(o).ok());
    std::string ctl = "etcdctl --endpoints " + endpoint_;
    // The order matters: etcd enables authentication only once a root user holding the root role
    // exists, and afterwards etcdctl calls without credentials would be refused.
    ASSERT_EQ(std::system((ctl + " user add root:s3cret >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((ctl + " role add root >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((ctl + " user grant-role root root >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((ctl + " auth enable >/dev/null").c_str()), 0);
  }
  void TearDown() override {
    // The pid stays -1 when no server was forked, and kill with -1 would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the exit so that etcd no longer writes to the directory while it is being
      // removed.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove(dir_.string() + ".log", ec);
  }
  std::filesystem::path dir_;
  std::string endpoint_;
  pid_t pid_ = -1;
};

TEST_F(EtcdAuth, TokenGrantsAccessAndBadCredentialsAreRefused) {
  EtcdOptions o;
  o.endpoints = {endpoint_};
  o.dial_timeout = 5s;

  o.username = "root";
  o.password = "wrong";
  // Credentials are checked during Connect, so a wrong password fails here and not at the first
  // call.
  EXPECT_FALSE(Client::Connect(o).ok()) << "wrong password";

  EtcdOptions anon = o;
  anon.username.clear();
  anon.password.clear();
  auto a = Client::Connect(anon);
  // Without a user name there is no sign-in, so connecting succeeds and the refusal comes with the
  // write.
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->Put("/k", "v").ok()) << "anonymous writes are refused once auth is on";

  o.password = "s3cret";
  auto c = Client::Connect(o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_TRUE((*c)->Put("/k", "v").ok());
  auto got = (*c)->GetPrefix("/k");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].value, "v");

  // The server forgets idle tokens (after one second here); the client signs in again by itself.
  std::this_thread::sleep_for(2500ms);
  auto again = (*c)->Put("/k", "w");
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

}  // namespace
}  // namespace ds::etcd
