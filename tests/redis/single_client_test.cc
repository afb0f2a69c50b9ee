// The single-server client against the local redis-server.
#include "redis/single_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connect_failures.h"
#include "redis/client.h"
#include "support/test_env.h"

namespace ds::redis {
namespace {

using std::chrono::milliseconds;

// Starts from the local server's address alone, so a test changes just the option it studies. A
// pool size of 1 puts consecutive commands on the same connection, which the time-out and
// reconnect tests rely on.
ClientOptions Single(int pool_size = 4) {
  ClientOptions o;
  o.addrs = {ds::testing::RedisAddr()};
  o.pool_size = pool_size;
  return o;
}

// Gives each test a connected client and a unique key prefix, so runs sharing one server do not
// see each other's keys.
class SingleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connect(Single());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(c).value();
    prefix_ = "ds-test:redis:" + ds::testing::UniqueSuffix() + ":";
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and then there is no client to
    // clean up with.
    if (!client_) return;
    // The result is dropped because a listed key may never have been written, or the test may have
    // deleted it already.
    for (const auto& k : created_) (void)client_->Del(k);
    client_->Close();
  }
  // Records the key for deletion before the test can write it, so a test that stops early is still
  // cleaned up. It appends to created_ without a lock, so call it from the test's own thread.
  std::string Key(const std::string& name) {
    created_.push_back(prefix_ + name);
    return created_.back();
  }

  std::unique_ptr<Client> client_;
  std::string prefix_;
  std::vector<std::string> created_;
};

TEST_F(SingleClientTest, GenericCommandReplyTypes) {
  std::string list = Key("list");
  struct Case {
    std::vector<std::string> argv;
    Reply::Type type;
  } cases[] = {
      {{"PING"}, Reply::Type::kStatus},
      {{"GET", Key("missing")}, Reply::Type::kNil},
      {{"RPUSH", list, "a", "", std::string("b\0c", 3)}, Reply::Type::kInteger},
      {{"LRANGE", list, "0", "-1"}, Reply::Type::kArray},
      {{"INCR", list}, Reply::Type::kError},  // wrong type: an error reply, not a failure
      {{"NO-SUCH-COMMAND"}, Reply::Type::kError},
  };
  // Order matters: RPUSH creates the list that LRANGE reads and INCR then rejects.
  for (const auto& c : cases) {
    auto r = client_->Do(c.argv);
    ASSERT_TRUE(r.ok()) << c.argv[0] << ": " << r.error().Text();
    EXPECT_EQ(r->type, c.type) << c.argv[0] << " " << r->str;
  }
  auto r = client_->Do({"LRANGE", list, "0", "-1"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->elements.size(), 3u);
  EXPECT_EQ(r->elements[0].str, "a");
  EXPECT_EQ(r->elements[1].str, "");
  EXPECT_EQ(r->elements[2].str, std::string("b\0c", 3));  // binary-safe both ways
  auto err = client_->Do({"INCR", list});
  EXPECT_EQ(err->str.rfind("WRONGTYPE", 0), 0u) << err->str;
}

TEST_F(SingleClientTest, ConvenienceCalls) {
  std::string k = Key("plain"), t = Key("ttl");
  ASSERT_TRUE(client_->Ping().ok());

  auto missing = client_->Get(k);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto exists = client_->Exists(k);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);

  ASSERT_TRUE(client_->Set(k, "v1").ok());
  EXPECT_EQ(client_->Get(k)->value_or("?"), "v1");
  EXPECT_TRUE(*client_->Exists(k));
  auto pttl = client_->Do({"PTTL", k});
  // PTTL answers -1 for a key without expiry and -2 for a missing key, so this also shows that the
  // key exists.
  EXPECT_EQ(pttl->integer, -1);  // no expiry without a ttl

  ASSERT_TRUE(client_->Set(t, "v2", milliseconds(60000)).ok());
  pttl = client_->Do({"PTTL", t});
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 60000);

  // Del reports whether a key was removed, hence true and then false for the same key.
  EXPECT_TRUE(*client_->Del(k));
  EXPECT_FALSE(*client_->Del(k));
  EXPECT_FALSE(client_->Get(k)->has_value());

  // Error replies become errors in the convenience calls.
  std::string list = Key("list");
  ASSERT_TRUE(client_->Do({"RPUSH", list, "x"}).ok());
  auto wrong = client_->Get(list);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Text().find("WRONGTYPE"), std::string::npos);
}

TEST_F(SingleClientTest, ScriptIsLoadedOnNoscript) {
  // A source no server has seen: the first EVALSHA answers NOSCRIPT, EVAL loads it.
  Script script("-- " + prefix_ + "\nredis.call('SET', KEYS[1], ARGV[1]) return redis.call('GET', KEYS[1])");
  std::string k = Key("script");
  auto known = client_->Do({"SCRIPT", "EXISTS", script.sha1()});
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(known->elements.at(0).integer, 0);
  // The first round has to load the script and the second finds it cached. Different values show
  // that the second run really executed.
  for (const char* v : {"one", "two"}) {
    auto r = client_->Eval(script, {k}, {v});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->str, v);
  }
  known = client_->Do({"SCRIPT", "EXISTS", script.sha1()});
  EXPECT_EQ(known->elements.at(0).integer, 1);

  // An error raised inside a script fails Eval, whereas Do hands an error reply back as a
  // successful result.
  auto bad = client_->Eval(Script("return redis.call('NO-SUCH')"), {}, {});
  EXPECT_FALSE(bad.ok());
}

TEST_F(SingleClientTest, SelectsTheConfiguredDatabase) {
  std::string k = Key("db");
  ClientOptions o = Single();
  o.db = 3;
  SingleClient db3(o.addrs[0], o);
  ASSERT_TRUE(db3.Set(k, "in-3").ok());
  EXPECT_FALSE(client_->Get(k)->has_value());  // database 0 does not see it
  EXPECT_EQ(db3.Get(k)->value_or("?"), "in-3");
  // Deleted through db3 because TearDown's client works in database 0 and would not reach this
  // key.
  EXPECT_TRUE(*db3.Del(k));
  db3.Close();
}

// 16 threads share a pool of 4 connections. Each value names its thread and round, such as "3:17",
// so a reply handed to the wrong caller shows up as a mismatch.
TEST_F(SingleClientTest, ConcurrentUseKeepsRepliesApart) {
  std::string counter = Key("counter");
  constexpr int kThreads = 16, kOps = 300;
  std::vector<std::string> own;
  // All keys are made before the threads start, since Key changes a shared vector; the threads
  // only read own.
  for (int t = 0; t < kThreads; ++t) own.push_back(Key("t" + std::to_string(t)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest may be references, as
    // the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (!client_->Set(own[t], v).ok()) ++failures;
        auto got = client_->Get(own[t]);
        if (!got.ok() || got->value_or("") != v) ++failures;
        if (!client_->Do({"INCR", counter}).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 * 300 = 4800: a lost or repeated INCR would change the total.
  EXPECT_EQ(client_->Get(counter)->value_or(""), std::to_string(kThreads * kOps));
}

TEST_F(SingleClientTest, ReadTimeoutDropsTheConnection) {
  ClientOptions o = Single(1);
  o.read_timeout = milliseconds(200);
  auto c = NewClient(o);
  ASSERT_TRUE(c.ok());
  auto& client = **c;
  // BLPOP waits 2 s on the server, longer than the read timeout.
  auto r = client.Do({"BLPOP", Key("never"), "2"});
  ASSERT_FALSE(r.ok());
  // The server may still answer the abandoned BLPOP later. On a reused connection that answer
  // would be taken for the next command's reply.
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  // The one pooled connection was broken and is replaced.
  EXPECT_TRUE(client.Ping().ok());
  client.Close();
}

TEST_F(SingleClientTest, ServerClosingAnIdleConnectionIsRetriedOnce) {
  auto c = NewClient(Single(1));
  ASSERT_TRUE(c.ok());
  auto& client = **c;
  std::string k = Key("reconnect");
  ASSERT_TRUE(client.Set(k, "x").ok());
  auto id = client.Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  // The kill is sent through the fixture's client, which has its own connections. With a pool of
  // one, the id belongs to the connection the next Get would pick up.
  ASSERT_TRUE(client_->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());
  EXPECT_EQ(client.Get(k)->value_or("?"), "x");
  client.Close();
}

TEST_F(SingleClientTest, ClosedClientFails) {
  auto c = NewClient(Single());
  ASSERT_TRUE(c.ok());
  // A working Ping first shows that the later failure comes from Close and not from the set-up.
  ASSERT_TRUE((*c)->Ping().ok());
  (*c)->Close();
  auto st = (*c)->Ping();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "redis: client is closed");
}

TEST(SingleClientErrors, ConnectFailures) {
  // Unique, so finding it in an error text can only mean that the password was leaked.
  const std::string secret = "wrong-" + ds::testing::UniqueSuffix();
  ExpectConnectFailures(
      Single(),
      {
          {"bad password", [&](ClientOptions& o) { o.password = secret; }, "AUTH"},
          {"unreachable", [](ClientOptions& o) { o.addrs = {"127.0.0.1:1"}; }, "dial tcp 127.0.0.1:1"},
          {"no port", [](ClientOptions& o) { o.addrs = {"127.0.0.1"}; }, "missing port"},
          {"bad database", [](ClientOptions& o) { o.db = 100000; }, "DB index is out of range"},
      });
  ClientOptions none;
  EXPECT_FALSE(NewClient(none).ok());  // no address at all
}

}  // namespace
}  // namespace ds::redis
