// The connection pool against the local MariaDB and PostgreSQL: sharing by DSN across projects and
// kinds, dropping, closing, the refused kinds and concurrent opening of one new DSN.
#include "datasource/connections.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_env.h"

namespace ds::datasource {
namespace {

using namespace std::chrono_literals;
using ds::testing::UniqueSuffix;

// The database name stays empty unless a caller passes one; the concurrency test passes a fresh
// name to get a DSN that no other source has. The kind is DS_MySQL, and tests that need another
// kind overwrite it.
DBSettings Maria(const std::string& db = "") {
  DBSettings s;
  s.driver_type = DBType::DS_MySQL;
  s.username = ds::testing::MysqlUser();
  s.password = ds::testing::MysqlPassword();
  s.ip = ds::testing::MysqlHost();
  s.port = ds::testing::MysqlPort();
  s.db_name = db;
  return s;
}

DBSettings Pg() {
  DBSettings s;
  s.driver_type = DBType::DS_Postgres;
  s.username = ds::testing::PgUser();
  s.password = ds::testing::PgPassword();
  s.ip = ds::testing::PgHost();
  s.port = ds::testing::PgPort();
  s.db_name = "postgres";
  return s;
}

// An empty name falls back to the id, so a source gets a name of its own only where a test must
// tell which record the pool kept.
DBDataSource Source(const std::string& project, const std::string& id, DBSettings s,
                    const std::string& name = "") {
  DBDataSource d;
  d.project_id = project;
  d.id = id;
  d.name = name.empty() ? id : name;
  d.config = std::move(s);
  return d;
}

// Each call starts a new 10 s timeout, so one slow step does not use up the time of the next.
metadb::Ctx Ctx() {
  return metadb::Ctx::WithTimeout(10s);
}

// Two sources with equal settings in different projects count as one connection. Dropping the
// first only unbinds it; dropping the second closes the connection and returns the record that
// opened it, p1/a, although p2/b was named in the call.
TEST(ConnectionsTest, SharesByDsnAcrossProjectsAndDropsLast) {
  Connections pool;
  ASSERT_TRUE(pool.BuildAndStore(Ctx(), Source("p1", "a", Pg(), "first")).ok());
  ASSERT_TRUE(pool.BuildAndStore(Ctx(), Source("p2", "b", Pg(), "second")).ok());
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  // This copy is kept through both drops so that the state of the shared handle can still be
  // queried after the pool has let go of it.
  auto b = pool.LoadConnection("p2", "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->name, "first");  // the record of the source that opened it
  ASSERT_NE(b->SqlDB(), nullptr);
  EXPECT_TRUE(b->SqlDB()->Query("SELECT 1").ok());
  EXPECT_FALSE(pool.LoadConnection("p1", "b").has_value());  // another project's id

  // An empty id in the returned record means nothing was closed, here because p2/b is still bound.
  EXPECT_TRUE(pool.MaybeDropConnection("p1", "a").id.empty());
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  EXPECT_TRUE(pool.LoadConnection("p2", "b")->SqlDB()->Query("SELECT 1").ok());
  const DBDataSource last = pool.MaybeDropConnection("p2", "b");
  EXPECT_EQ(last.id, "a");
  EXPECT_EQ(last.project_id, "p1");
  EXPECT_EQ(pool.ConnectionsCount(), 0);
  EXPECT_EQ(b->SqlDB()->Query("SELECT 1").error().Text(), "sql: database is closed");
  // Dropping an id that is no longer bound is harmless and gives the same empty record.
  EXPECT_TRUE(pool.MaybeDropConnection("p2", "b").id.empty());
}

TEST(ConnectionsTest, MysqlAndMariaDbKindsShareOneConnection) {
  Connections pool;
  ASSERT_TRUE(pool.BuildAndStore(Ctx(), Source("p", "my", Maria())).ok());
  // Only the kind differs from the first source, so a shared connection shows that the kind alone
  // does not make a new one.
  DBSettings maria = Maria();
  maria.driver_type = DBType::DS_MariaDB;
  ASSERT_TRUE(pool.BuildAndStore(Ctx(), Source("p", "ma", maria)).ok());
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  auto got = pool.LoadConnection("p", "ma");
  ASSERT_TRUE(got.has_value());
  // The record belongs to the source that opened the connection, so looking up "ma" reports the
  // kind and id of "my".
  EXPECT_EQ(got->Type(), DBType::DS_MySQL);
  EXPECT_EQ(got->id, "my");

  // A bound id keeps its connection even when the settings changed.
  ASSERT_TRUE(pool.BuildAndStore(Ctx(), Source("p", "my", Pg())).ok());
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  EXPECT_EQ(pool.LoadConnection("p", "my")->Type(), DBType::DS_MySQL);

  // CloseAll must forget the bindings as well as close the handles. If "my" stayed bound, the
  // BuildAndStore below would keep the old binding and the count would not return to 1.
  pool.CloseAll();
  EXPECT_EQ(pool.ConnectionsCount(), 0);
  EXPECT_FALSE(pool.LoadConnection("p", "my").has_value());
  EXPECT_EQ(got->SqlDB()->Query("SELECT 1").error().Text(), "sql: database is closed");
  ASSERT_TRUE(pool.BuildAndStore(Ctx(), Source("p", "my", Maria())).ok());
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  pool.CloseAll();
}

// The built-in source is stored with an empty project yet is found from other projects, and a drop
// leaves it in place. An ordinary key joins project and id, "default" and "X" giving "default_X",
// while the built-in id is its own key.
TEST(ConnectionsTest, BuiltInConnectionIsSharedAndNeverDropped) {
  Connections pool;
  ASSERT_TRUE(pool.BuildAndStore(Ctx(), Source("", kPredefinedID, Pg())).ok());
  EXPECT_TRUE(pool.LoadConnection("any-project", kPredefinedID).has_value());
  EXPECT_TRUE(pool.MaybeDropConnection("p", kPredefinedID).id.empty());
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  EXPECT_TRUE(pool.LoadConnection("other", kPredefinedID)->SqlDB()->Query("SELECT 1").ok());
  EXPECT_EQ(ConnectionID("default", "X"), "default_X");
  EXPECT_EQ(ConnectionID("default", kPredefinedID), kPredefinedID);
  pool.CloseAll();
}

TEST(ConnectionsTest, RefusedKindsAndFailures) {
  Connections pool;
  struct Case {
    DBType type;
    const char* build_and_store;
  } cases[] = {
      {DBType::DS_Access, "unknown dbType: Access"},
      {DBType::DS_API, "不支持创建数据库连接: API"},
      {DBType::DS_VORTEL_TS, "不支持创建数据库连接: VORTEL_TS"},
      {DBType::DS_Unknown, "不支持创建数据库连接: Unknown"},
      {DBType::DS_Oracle, "no client for oracle"},
  };
  for (const auto& c : cases) {
    // Starting from the working MariaDB settings leaves the kind as the only reason for the
    // refusal.
    DBSettings s = Maria();
    s.driver_type = c.type;
    auto st = pool.BuildAndStore(Ctx(), Source("p", "x", s));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.build_and_store);
  }
  DBSettings api;
  api.driver_type = DBType::DS_API;
  // BuildConnection words its refusal of the same kind differently from BuildAndStore, so each
  // text is checked separately.
  EXPECT_EQ(pool.BuildConnection(Ctx(), api).error().Text(), "数据库类型为[API],无法创建连接");

  DBSettings wrong = Maria();
  // A unique password can be searched for in the error text, which must not contain it.
  wrong.password = "wrong-" + UniqueSuffix();
  auto st = pool.BuildAndStore(Ctx(), Source("p", "y", wrong));
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix; the rest of the text comes from the server and may
  // vary.
  EXPECT_EQ(st.error().Text().rfind("数据库ping错误:", 0), 0u) << st.error().Text();
  EXPECT_EQ(st.error().Text().find(wrong.password), std::string::npos);
  EXPECT_EQ(pool.ConnectionsCount(), 0);

  Connection oracle;
  oracle.config.driver_type = DBType::DS_Oracle;
  EXPECT_EQ(pool.StoreNewConnection(Ctx(), oracle).error().Text(), "无法处理的数据库类型:Oracle");
  // Mongo is a kind the pool handles, as checked at the end of this test, so a connection of that
  // kind with no client in it must be refused too.
  Connection mongo_without_handle;
  mongo_without_handle.config.driver_type = DBType::DS_Mongo;
  EXPECT_FALSE(pool.StoreNewConnection(Ctx(), mongo_without_handle).ok());

  // Mongo: no server here; the URI is checked when the client is made and the ping fails.
  DBSettings mongo;
  mongo.driver_type = DBType::DS_Mongo;
  mongo.username = "u";
  mongo.password = "p";
  mongo.ip = "127.0.0.1";
  mongo.port = 1;
  mongo.db_name = "d";
  // The shorter timeout bounds the wait for a server that does not answer.
  auto m = pool.BuildConnection(metadb::Ctx::WithTimeout(2s), mongo);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text().rfind("Mongo客户端", 0), 0u) << m.error().Text();
  // The space and slash make the host invalid, so the error must name client creation, where the
  // case above accepts any error with the general Mongo prefix.
  mongo.ip = "bad host/";
  EXPECT_EQ(pool.BuildConnection(Ctx(), mongo).error().Text().rfind("Mongo客户端创建错误:", 0), 0u);

  EXPECT_TRUE(pool.Handleable(DBType::DS_Mongo));
  EXPECT_TRUE(pool.Handleable(DBType::DS_SQLite3));
  EXPECT_FALSE(pool.Handleable(DBType::DS_Oracle));
  EXPECT_FALSE(pool.Handleable(DBType::DS_Access));
}

TEST(ConnectionsTest, StoreNewConnectionKeepsOneHandlePerDsn) {
  Connections pool;
  auto first = pool.BuildConnection(Ctx(), Pg());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(pool.StoreNewConnection(Ctx(), Connection(Source("p", "a", Pg()), *first)).ok());
  auto second = pool.BuildConnection(Ctx(), Pg());
  ASSERT_TRUE(second.ok());
  // This pointer keeps the second handle reachable after the pool has closed it, so that its state
  // can be checked.
  auto second_db = std::get<std::shared_ptr<sqldb::DB>>(second->conn);
  ASSERT_TRUE(pool.StoreNewConnection(Ctx(), Connection(Source("p", "b", Pg()), *second)).ok());
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  EXPECT_EQ(pool.LoadConnection("p", "b")->id, "a");
  // The surplus handle was closed by the pool; the stored one still works.
  EXPECT_EQ(second_db->Query("SELECT 1").error().Text(), "sql: database is closed");
  EXPECT_TRUE(pool.LoadConnection("p", "b")->SqlDB()->Query("SELECT 1").ok());
  // Storing the pool's own handle again for a bound id must not close it.
  ASSERT_TRUE(pool.StoreNewConnection(Ctx(), *pool.LoadConnection("p", "a")).ok());
  EXPECT_TRUE(pool.LoadConnection("p", "a")->SqlDB()->Query("SELECT 1").ok());

  // EditConnection: re-opens with the new settings only when the source had a connection.
  ASSERT_TRUE(pool.EditConnection(Ctx(), "p", "b", Maria()).ok());  // shared: only unbound
  // The connection still serves "a", so the edit opens nothing for "b" even though the new
  // settings would work.
  EXPECT_FALSE(pool.LoadConnection("p", "b").has_value());
  ASSERT_TRUE(pool.EditConnection(Ctx(), "p", "a", Maria()).ok());
  // "a" was the last source on the PostgreSQL connection, so its edit replaces that connection and
  // the count stays at 1.
  EXPECT_EQ(pool.LoadConnection("p", "a")->Type(), DBType::DS_MySQL);
  EXPECT_EQ(pool.ConnectionsCount(), 1);
  pool.CloseAll();
}

// Many sources of one new DSN opened at once: one connection is kept, every id is bound to it and
// the surplus handles are closed (the server ends up with the kept handle's session only).
TEST(ConnectionsTest, ConcurrentBuildAndStoreOfOneDsn) {
  // A database of its own gives a new DSN and lets the server's process list be filtered down to
  // this pool's sessions.
  const std::string db = "ds_pool_" + UniqueSuffix();
  // The admin handle names no database, so its own session is not counted by the query below.
  auto admin = sqldb::Open("mysql", Maria().DSN());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + db).ok());
  {
    Connections pool;
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread opens a source in its own project, all with the same DSN, so eight builds
        // may race to store a handle.
        EXPECT_TRUE(pool.BuildAndStore(Ctx(), Source("p" + std::to_string(i), "s", Maria(db))).ok());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.ConnectionsCount(), 1);
    std::shared_ptr<sqldb::DB> kept;
    for (int i = 0; i < kThreads; ++i) {
      auto c = pool.LoadConnection("p" + std::to_string(i), "s");
      ASSERT_TRUE(c.has_value());
      if (!kept) kept = c->SqlDB();
      // Equal pointers show that all eight sources hold the very same handle, not just equal
      // settings.
      EXPECT_EQ(c->SqlDB(), kept);
    }
    int64_t sessions = -1;
    // The server may list a closed session for a short while, so the count is polled up to 100
    // times with 100 ms pauses, about 10 s in all.
    for (int i = 0; i < 100; ++i) {
      auto r = (*admin)->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", {db});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      sessions = std::get<int64_t>(r->rows[0][0]);
      if (sessions <= 1) break;
      std::this_thread::sleep_for(100ms);
    }
    // Zero would mean that the kept handle was closed along with the surplus ones.
    EXPECT_EQ(sessions, 1);
    pool.CloseAll();
  }
  ASSERT_TRUE((*admin)->Exec("DROP DATABASE " + db).ok());
  (*admin)->Close();
}

}  // namespace
}  // namespace ds::datasource
