// Registration in the local etcd: the entry's JSON, its lease, the extra entries, deregistration and
// renewal after lease loss and after an etcd restart.
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "etcd/local_etcd.h"
#include "support/test_env.h"

namespace ds::registry {
namespace {

using namespace std::chrono_literals;

// Checks how service instances are described and how they are published. The first two tests work
// on plain values: endpoint text and the building of main and extra instances. The fixture tests
// run a Registry against a live etcd and read back, through the same client, what it stored under
// the test's own server name, so that one key prefix covers everything a test writes. The lease
// tests take the lease away or restart etcd while the Registry is running, then poll until the
// entry is seen repaired. Each registered instance is deregistered at the end of its test.
TEST(Endpoints, FormatAndParse) {
  struct Case {
    std::string scheme, host;
    int port;
    std::string url;
  } cases[] = {
      {"http", "10.0.0.5", 8000, "http://10.0.0.5:8000"},
      {"grpc", "fe80::1", 9000, "grpc://[fe80::1]:9000"},
      {"grpc", "svc.local", 1, "grpc://svc.local:1"},
  };
  // Each row runs both ways: fe80::1 gains brackets in the URL, since its own colons would run
  // into the port, and comes back from parsing without them.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEndpoint(c.scheme, c.host, c.port), c.url);
    EndpointParts p;
    ASSERT_TRUE(ParseEndpoint(c.url, &p)) << c.url;
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
  }
  // In order: no scheme, no port, port zero, no colon after the closing bracket, and a port above
  // 65535.
  for (const char* bad :
       {"10.0.0.5:80", "http://host", "http://host:0", "http://[::1]80", "http://h:99999"}) {
    EndpointParts p;
    EXPECT_FALSE(ParseEndpoint(bad, &p)) << bad;
  }
}

TEST(Instances, UnspecifiedHostsBecomeAMachineAddressAndExtrasTakeTheMainPorts) {
  RegistryOptions o;
  o.server_name = "data-source";
  o.version = "v4.6.1";
  o.metadata = {{"zone", "a"}};
  o.extra_endpoints = {{{{"net", "outer"}}, "gw.example"}, {{}, ""}, {{}, "::1"}};
  auto main = BuildMainInstance(
      o, "id-1", {{"http", "0.0.0.0", 8000}, {"grpc", "[::]", 9000}, {"grpc", "10.1.2.3", 9001}});
  ASSERT_EQ(main.endpoints.size(), 3u);
  // The expected address comes from the same function at run time, so the test holds on whatever
  // machine runs it.
  const std::string machine = MachineAddress();
  EXPECT_EQ(main.endpoints[0], FormatEndpoint("http", machine, 8000));
  EXPECT_EQ(main.endpoints[1], FormatEndpoint("grpc", machine, 9000));
  EXPECT_EQ(main.endpoints[2], "grpc://10.1.2.3:9001");
  EXPECT_EQ(main.ToJson(),
            nlohmann::json::parse(
                R"({"id":"id-1","name":"data-source","version":"v4.6.1","metadata":{"zone":"a"},
                                   "endpoints":[")" +
                main.endpoints[0] + R"(",")" + main.endpoints[1] + R"(","grpc://10.1.2.3:9001"]})"));

  auto extras = BuildExtraInstances(o, main);
  ASSERT_EQ(extras.size(), 2u) << "an element without a host is skipped";
  // The main instance has grpc ports 9000 and 9001; an extra entry takes one URL per scheme, with
  // the port listed first.
  EXPECT_EQ(extras[0].endpoints,
            (std::vector<std::string>{"http://gw.example:8000", "grpc://gw.example:9000"}));
  EXPECT_EQ(extras[0].metadata, (std::map<std::string, std::string>{{"net", "outer"}}));
  EXPECT_EQ(extras[1].endpoints, (std::vector<std::string>{"http://[::1]:8000", "grpc://[::1]:9000"}));
  EXPECT_EQ(extras[0].id.size(), 36u);
  EXPECT_NE(extras[0].id, extras[1].id);
  // Index 14 comes after eight digits, a hyphen, four digits and another hyphen, which is where a
  // UUID keeps its version digit.
  EXPECT_EQ(extras[0].id[14], '4') << "a version-4 UUID";

  // Without a gRPC server the extra entries carry only the http URL.
  auto http_only = BuildMainInstance(o, "id-2", {{"http", "1.2.3.4", 80}});
  auto e2 = BuildExtraInstances(o, http_only);
  EXPECT_EQ(e2[0].endpoints, std::vector<std::string>{"http://gw.example:80"});
}

class RegistryEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd::EtcdOptions eo;
    eo.endpoints = {testing::EtcdEndpoint()};
    eo.dial_timeout = 5s;
    auto c = etcd::Client::Connect(eo);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    options_.server_name = "ds-reg-test-" + testing::UniqueSuffix();
    options_.version = "v4.6.1";
    options_.metadata = {{"weight", "10"}};
  }
  void TearDown() override {
    // TearDown runs even when the connection in SetUp failed, hence the null check. The slash at
    // the end keeps the deletion away from names that merely begin with this one.
    if (client_) (void)client_->Delete("/microservices/" + options_.server_name + "/", true);
  }
  // A failed read marks the test as failed and gives an empty list, so a poll that uses this needs
  // etcd to be answering.
  std::vector<etcd::KeyValue> Entries() {
    auto r = client_->GetPrefix("/microservices/" + options_.server_name + "/");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<etcd::KeyValue>{};
  }
  // Polls until pred holds or 40 s pass (a wait bound, not a speed goal).
  template <typename Pred>
  bool Eventually(Pred pred) {
    // The condition is tried before the first sleep, so one that already holds costs no waiting.
    for (int i = 0; i < 400; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::shared_ptr<etcd::Client> client_;
  RegistryOptions options_;
};

TEST_F(RegistryEtcd, MainEntryWithLeaseExtrasAndDeregistration) {
  options_.extra_endpoints = {{{{"net", "outer"}}, "gw.example"}};
  Registry reg(client_, options_);
  ASSERT_TRUE(reg.Register({{"http", "0.0.0.0", 18080}, {"grpc", "127.0.0.1", 19090}}).ok());

  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  const etcd::KeyValue* main = nullptr;
  const etcd::KeyValue* extra = nullptr;
  // Sorts the two entries by key. If both fell on the same side, the other pointer would stay null
  // and the next assertion would stop the test. The pointers refer into entries, which must stay
  // unchanged while they are used.
  for (const auto& kv : entries) (kv.key == reg.MainKey() ? main : extra) = &kv;
  ASSERT_TRUE(main && extra);
  EXPECT_EQ(reg.MainKey(), "/microservices/" + options_.server_name + "/" + reg.instance_id());

  // Checked on the raw text, because a parsed nlohmann::json object sorts its members and would
  // lose the written order.
  EXPECT_EQ(main->value.find("{\"id\":"), 0u) << "members keep the order of the record: " << main->value;
  auto v = nlohmann::json::parse(main->value);
  EXPECT_EQ(v["id"], reg.instance_id());
  EXPECT_EQ(v["name"], options_.server_name);
  EXPECT_EQ(v["version"], "v4.6.1");
  EXPECT_EQ(v["metadata"], nlohmann::json({{"weight", "10"}}));
  ASSERT_EQ(v["endpoints"].size(), 2u);
  EXPECT_EQ(v["endpoints"][0], FormatEndpoint("http", MachineAddress(), 18080));
  EXPECT_EQ(v["endpoints"][1], "grpc://127.0.0.1:19090");
  EXPECT_EQ(v.size(), 5u);

  auto x = nlohmann::json::parse(extra->value);
  EXPECT_EQ(extra->key, "/microservices/" + options_.server_name + "/" + x["id"].get<std::string>());
  EXPECT_NE(x["id"], reg.instance_id());
  EXPECT_EQ(x["endpoints"], nlohmann::json({"http://gw.example:18080", "grpc://gw.example:19090"}));
  EXPECT_EQ(x["metadata"], nlohmann::json({{"net", "outer"}}));

  for (const auto* kv : {main, extra}) {
    // In etcd a lease of 0 means that the key has no lease and would never lapse.
    ASSERT_NE(kv->lease, 0);
    auto ttl = client_->TimeToLive(kv->lease);
    ASSERT_TRUE(ttl.ok());
    EXPECT_EQ(ttl->granted_ttl, 15);
    EXPECT_GT(ttl->ttl, 0);
  }
  EXPECT_NE(main->lease, extra->lease) << "each entry lapses on its own";

  // Stopping removes every entry at once, so nothing advertises the stopped instance, and gives their
  // leases back.
  const int64_t extra_lease = extra->lease;
  ASSERT_TRUE(reg.Deregister().ok());
  EXPECT_TRUE(Entries().empty());
  auto lapsed = client_->TimeToLive(extra_lease);
  ASSERT_TRUE(lapsed.ok());
  // etcd answers a query for a lease that is gone without an error, with a negative time to live,
  // so the call succeeds and the number tells.
  EXPECT_LE(lapsed->ttl, 0);
}

TEST_F(RegistryEtcd, RefusesAnEmptyNameAndASecondRegistration) {
  RegistryOptions nameless = options_;
  nameless.server_name.clear();
  Registry bad(client_, nameless);
  auto st = bad.Register({{"http", "127.0.0.1", 1}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "服务名为空");

  Registry reg(client_, options_);
  ASSERT_TRUE(reg.Register({{"http", "127.0.0.1", 1}}).ok());
  // The second attempt uses the same Registry and even the same endpoint; the refusal must leave
  // the first registration able to deregister.
  EXPECT_FALSE(reg.Register({{"http", "127.0.0.1", 1}}).ok());
  ASSERT_TRUE(reg.Deregister().ok());
}

TEST_F(RegistryEtcd, LostLeaseIsGrantedAgainAndTheEntryRewritten) {
  Registry reg(client_, options_);
  ASSERT_TRUE(reg.Register({{"grpc", "127.0.0.1", 19091}}).ok());
  auto before = Entries();
  ASSERT_EQ(before.size(), 1u);
  // Revoking a lease makes etcd delete the keys attached to it, so the poll may first see no entry
  // at all.
  ASSERT_TRUE(client_->Revoke(before[0].lease).ok());  // as if the lease had expired
  EXPECT_TRUE(Eventually([&] {
    auto now = Entries();
    return now.size() == 1 && now[0].lease != 0 && now[0].lease != before[0].lease;
  }));
  auto after = Entries();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].value, before[0].value);
  ASSERT_TRUE(reg.Deregister().ok());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(RegistryEtcd, RenewalSurvivesAnEtcdRestart) {
  testing::LocalEtcd local;
  if (!local.Known()) GTEST_SKIP() << "etcd was not started by scripts/services.sh";
  Registry reg(client_, options_);
  ASSERT_TRUE(reg.Register({{"grpc", "127.0.0.1", 19092}}).ok());
  auto before = Entries();
  ASSERT_EQ(before.size(), 1u);

  std::string err;
  ASSERT_TRUE(local.Stop(&err)) << err;
  // Two seconds stay well below the 15 seconds granted to a lease, so the outage is meant to be
  // survived without losing the entry.
  std::this_thread::sleep_for(2s);  // let renewals fail while etcd is away
  ASSERT_TRUE(local.Start(&err)) << err;

  // Renewal resumed: the lease's remaining time is seen to go back up after having dropped.
  int64_t lowest = 100;
  // With readings 13, 12 and 14, lowest goes from 100 to 13 to 12, and 14 is then seen as a rise.
  // The start of 100 lies above a granted 15, so the first reading cannot count as one.
  bool renewed = Eventually([&] {
    auto now = Entries();
    if (now.size() != 1) return false;
    auto ttl = client_->TimeToLive(now[0].lease);
    if (!ttl.ok() || ttl->ttl <= 0) return false;
    if (ttl->ttl > lowest) return true;
    lowest = std::min(lowest, ttl->ttl);
    return false;
  });
  EXPECT_TRUE(renewed);
  // And the loop still repairs a lost lease afterwards.
  auto now = Entries();
  ASSERT_EQ(now.size(), 1u);
  ASSERT_TRUE(client_->Revoke(now[0].lease).ok());
  EXPECT_TRUE(Eventually([&] {
    auto e = Entries();
    return e.size() == 1 && e[0].lease != now[0].lease;
  }));
  ASSERT_TRUE(reg.Deregister().ok());
}

}  // namespace
}  // namespace ds::registry
