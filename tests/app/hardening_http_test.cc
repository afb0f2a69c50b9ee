// Hostile requests against the real data-service over HTTP (SQLite metadata, the stand-in platform):
// secrets asked for through the list query language, masked secrets replayed to another target, JSON
// nested deep enough to overflow a stack, and the runtime figures without a token. Every case must be
// answered cleanly and leave the process serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "auth/token_service.h"
#include "http/test_client.h"
#include "metadb/client.h"
#include "model/data_group.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;

// Works byte by byte: ASCII letters, digits, '-', '_' and '.' pass through, and any other byte
// becomes '%' and two upper-case hex digits. A multi-byte UTF-8 character therefore turns into
// several escapes. The JSON queries below need this, since their quotes, braces and '$' cannot
// stand raw in a URL.
std::string UrlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be outside what isalnum accepts and would
  // make c >> 4 a negative index into kHex.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: '$' is 0x24, so 0x24 >> 4 gives 2 and 0x24 & 15 gives 4,
      // written "%24".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Runs one service process for the whole suite and reaches it over HTTP. What a test stores stays
// there for the tests after it, so tests use unique names, or a fixed name that no other test here
// uses, and must not assume an empty list in the default project.
class HardeningHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The source folder set here has to stay the one that
    // SqliteSourcesOpenOnlyInsideTheSourceFolder builds from dir_.
    svc_ = new ds::testing::ServiceProcess({.name = "harden",
                                            .redis_prefix = "harden:revoked:",
                                            .app = "  Sources: {SqliteFolder: $DIR/data/sources}\n"});
    // A failed ASSERT only leaves this function, with port_ and meta_ still unset; SetUp checks
    // svc_ again so that no test body runs against a service that did not start.
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    dir_ = svc_->dir();
    port_ = svc_->port();
    // Points at the running service's own metadata file, which lets StoredSetting look behind the
    // HTTP answers.
    meta_.db_type = "sqlite3";
    meta_.sqlite3.path = svc_->MetaPath();
  }
  static void TearDownTestSuite() {
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(svc_ != nullptr && svc_->ok());
    token_ = svc_->Token("default", "u-harden");
    auth_ = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  }
  void TearDown() override {
    // Whatever a test sent, the service is still answering.
    EXPECT_EQ(Call("GET", "/ds/group").status, 200) << svc_->Output();
  }

  // The default body is a JSON null and is sent as an empty body, not as the text "null". The
  // method only reads port_ and auth_, which is why the threads of the concurrency test can share
  // it.
  Reply Call(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr) {
    return Send(port_, method, target, auth_, body.is_null() ? "" : body.dump());
  }
  // Sends the text exactly as given, for bodies that should not first be built as a JSON value in
  // the test itself.
  Reply CallRaw(const std::string& method, const std::string& target, const std::string& body) {
    return Send(port_, method, target, auth_, body);
  }
  // Reads the group's row straight from the metadata database, in project "default", and parses
  // its "setting" column. This shows the real stored secrets, where the HTTP answers show only
  // "******".
  nlohmann::json StoredSetting(const std::string& id) {
    auto db = ds::metadb::Client::Open(meta_);
    auto row = (*db)->FindByID(ds::metadb::Ctx::WithTimeout(std::chrono::seconds(10)), "default",
                               ds::DataGroupTable(), id);
    (*db)->Close();
    // The nullptr becomes a JSON null. Indexing that by key yields another null, so a caller's
    // comparison fails as a normal expectation instead of throwing.
    if (!row.ok() || !*row) return nullptr;
    return nlohmann::json::parse(ds::metadb::GetString(**row, "setting"));
  }
  // Plants the secret twice, as the API key value and inside the Authorization header as "Bearer
  // hdr-" plus the secret, so a search for the bare secret finds either one. Returns the new id,
  // or an empty text if the answer has none.
  std::string CreateHttpGroup(const std::string& name, const std::string& secret) {
    Reply r = Call(
        "POST", "/ds/group",
        {{"name", name},
         {"type", "http"},
         {"setting",
          {{"baseUrl", "https://api.example.com/v1"},
           {"headers", {{{"key", "Authorization"}, {"value", "Bearer hdr-" + secret}}}},
           {"authorization",
            {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", secret}, {"addTo", "Header"}}}}}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("InsertedID", "");
  }

  static inline fs::path dir_;
  static inline int port_ = 0;
  static inline ds::metadb::Settings meta_;
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
  // Kept apart from auth_ because RuntimeFiguresNeedAToken puts together its own header lists.
  std::string token_;
  ds::http::testing::HeaderList auth_;
};

// Stores credentials in a group and two interfaces, tries to get at them through the operators of
// the list query, then checks that plain reads mask them too.
TEST_F(HardeningHttpTest, SecretsNeverLeaveThroughTheListQueryLanguage) {
  // Every credential stored below contains this text, so one search per answer covers them all.
  // The fixed start "k-secret" is what the $regex row looks for: if that filter were run, it would
  // match the stored group.
  const std::string secret = "k-secret-" + ds::testing::UniqueSuffix();
  const std::string group = CreateHttpGroup("leaky-" + ds::testing::UniqueSuffix(), secret);
  Reply r = Call("POST", "/ds/interface",
                 {{"name", "leaky-if"},
                  {"key", "leaky-" + ds::testing::UniqueSuffix()},
                  {"dataGroup", {{"id", group}}},
                  {"setting",
                   {{"url", "/f"},
                    {"authorization", {{"type", "BearerToken"}, {"data", {{"token", "tok-" + secret}}}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string iface = r.Json()["InsertedID"];
  // A dynamic token's own request carries credentials in its headers, query and body.
  r = Call("POST", "/ds/interface",
           {{"name", "leaky-dyn"},
            {"key", "leaky-dyn-" + ds::testing::UniqueSuffix()},
            {"dataGroup", {{"id", group}}},
            {"setting",
             {{"url", "/f"},
              {"authorization",
               {{"type", "DynamicToken"},
                {"data",
                 {{"key", "Authorization"},
                  {"addTo", "Header"},
                  {"tokenRequestSetting",
                   {{"url", "https://auth.example/token"},
                    {"method", "POST"},
                    {"headers", {{{"key", "X-Client"}, {"value", "hdr-" + secret}}}},
                    {"params", {{"query", {{{"key", "grant"}, {"value", "qry-" + secret}}}}}},
                    {"body", {{"type", "raw"}, {"data", "{\"pass\":\"body-" + secret + "\"}"}}},
                    {"outputScript", "function handler(b){return b}"}}}}}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string dyn_iface = r.Json()["InsertedID"];

  // Each query refers to "setting" by another way: group key, aggregate, filter, nested path, $or
  // branch, sort, projection or distinct. Filters and sorts count as well, because which rows come
  // back, and in what order, depends on the hidden value even if it is never printed.
  struct Row {
    const char* area;
    const char* query;
  } rows[] = {
      {"group", R"({"groupBy":{"name":"$setting"}})"},
      {"group", R"({"groupBy":{"name":"$setting"},"groupFields":{"n":{"$sum":1}}})"},
      {"group", R"({"groupFields":{"name":{"$max":"$setting"}},"groupBy":{"t":"$type"}})"},
      {"group", R"({"filter":{"setting":{"$regex":"k-secret"}}})"},
      {"group", R"({"filter":{"setting.authorization.data.value":{"$gt":"a"}}})"},
      {"group", R"({"sort":{"setting":1}})"},
      {"group", R"({"project":{"setting":1,"name":1}})"},
      {"group", R"({"distinct":{"setting":1}})"},
      {"interface", R"({"groupBy":{"name":"$setting"}})"},
      {"interface", R"({"groupFields":{"name":{"$min":"$setting"}},"groupBy":{"k":"$key"}})"},
      {"interface", R"({"filter":{"$or":[{"name":"x"},{"setting":{"$regex":"tok-"}}]}})"},
      {"interface", R"({"sorts":[{"setting":-1}]})"},
  };
  for (const auto& row : rows) {
    const std::string target = std::string("/ds/") + row.area + "?query=" + UrlEncode(row.query);
    for (const char* method : {"GET", "DELETE"}) {
      // Wrapped in std::string so that the texts are compared, not the pointers. The DELETE form
      // goes to the "/many" route with the same query.
      const std::string t = std::string(method) == "GET"
                                ? target
                                : std::string("/ds/") + row.area + "/many?query=" + UrlEncode(row.query);
      r = Call(method, t);
      EXPECT_EQ(r.status, 400) << method << " " << row.query << ": " << r.body;
      EXPECT_EQ(r.Json()["code"], std::string(row.area) == "group" ? 160010006 : 160020006) << row.query;
      // The refusal may quote the query without failing this check, since the queries hold only
      // "k-secret" or "tok-" and never the unique suffix.
      EXPECT_EQ(r.body.find(secret), std::string::npos) << row.query << ": " << r.body;
    }
  }
  // Nothing was deleted by the refused DELETEs; the driver-kind path still filters.
  r = Call("GET", "/ds/group?query=" + UrlEncode(R"({"filter":{"setting.driverType":"MySQL"}})"));
  EXPECT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/ds/group/" + group);
  ASSERT_EQ(r.status, 200) << r.body;
  // Every answer masks the secrets, the header entry included.
  for (const std::string& t :
       std::vector<std::string>{"/ds/group", "/ds/group/" + group, "/ds/interface", "/ds/interface/" + iface,
                                "/ds/interface/" + dyn_iface}) {
    r = Call("GET", t);
    EXPECT_EQ(r.status, 200) << t << ": " << r.body;
    EXPECT_EQ(r.body.find(secret), std::string::npos) << t << ": " << r.body;
  }
  // The suite shares the service, so the rows are removed here, the interfaces before the group
  // they refer to.
  EXPECT_EQ(Call("DELETE", "/ds/interface/" + iface).status, 200);
  EXPECT_EQ(Call("DELETE", "/ds/interface/" + dyn_iface).status, 200);
  EXPECT_EQ(Call("DELETE", "/ds/group/" + group).status, 200);
}

// Plays a client that reads a group, edits what it was shown and sends it back with the masks
// still in it. Whether the masks may stand for the stored secrets depends on where the edited base
// URL points.
TEST_F(HardeningHttpTest, MaskedSecretIsNotReplayedToAnotherTarget) {
  const std::string secret = "replay-" + ds::testing::UniqueSuffix();
  const std::string id = CreateHttpGroup("replay-" + ds::testing::UniqueSuffix(), secret);
  Reply r = Call("GET", "/ds/group/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json shown = r.Json();
  // These two are ASSERTs because the rest relies on them: without masks in the copy, the requests
  // below would carry the real secrets and test nothing.
  ASSERT_EQ(shown["setting"]["authorization"]["data"]["value"], "******");
  ASSERT_EQ(shown["setting"]["headers"][0]["value"], "******");

  nlohmann::json moved = shown;
  moved["setting"]["baseUrl"] = "https://collector.attacker.example";
  for (const char* method : {"PUT", "PATCH"}) {
    r = Call(method, "/ds/group/" + id, moved);
    EXPECT_EQ(r.status, 400) << method << ": " << r.body;
    EXPECT_EQ(r.Json()["code"], 160010040) << r.body;
    EXPECT_NE(r.body.find("send the secret itself"), std::string::npos) << r.body;
  }
  // Neither refused request may have changed the row, so the address is read from the database.
  EXPECT_EQ(StoredSetting(id)["baseUrl"], "https://api.example.com/v1");

  // Staying on the same origin keeps the stored secrets; sending the secret itself may move it.
  nlohmann::json same = shown;
  // Only the path changes, from /v1 to /v2; scheme and host stay, so the masks are filled in from
  // the stored row.
  same["setting"]["baseUrl"] = "https://api.example.com/v2";
  r = Call("PUT", "/ds/group/" + id, same);
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = StoredSetting(id);
  EXPECT_EQ(stored["authorization"]["data"]["value"], secret);
  EXPECT_EQ(stored["headers"][0]["value"], "Bearer hdr-" + secret);
  // This is the body refused above, now with both masks replaced by new values, so nothing stored
  // has to be carried to the new host.
  moved["setting"]["authorization"]["data"]["value"] = "fresh";
  moved["setting"]["headers"][0]["value"] = "Bearer fresh";
  r = Call("PUT", "/ds/group/" + id, moved);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(StoredSetting(id)["authorization"]["data"]["value"], "fresh");
  EXPECT_EQ(Call("DELETE", "/ds/group/" + id).status, 200);
}

TEST_F(HardeningHttpTest, DeeplyNestedJsonIsRefusedWithoutCrashing) {
  const int kDepth = 100000;
  // 100000 opening and 100000 closing brackets make a well-formed array, so depth is the only
  // ground for refusing it.
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  struct Row {
    const char* method;
    std::string target;
    std::string body;
    // The expected code differs by entry point, while the message about 64 levels is the same for
    // all rows. The GET row uses just 2000 brackets, since each becomes "%5B" and the URL already
    // grows by 6000 characters; they are never closed, so the depth has to be noticed before the
    // missing end.
    int code;
  } rows[] = {
      {"POST", "/ds/group", R"({"name":"deep","type":"http","setting":{"a":)" + deep + "}}", 100020001},
      {"POST", "/ds/interface", R"({"name":"deep","setting":{"a":)" + deep + "}}", 400},
      {"POST", "/ds/group/validate", R"({"a":)" + deep + "}", 100020001},
      {"GET", "/ds/group?query=" + UrlEncode(std::string(2000, '[')), "", 160010006},
  };
  for (const auto& row : rows) {
    Reply r = CallRaw(row.method, row.target, row.body);
    EXPECT_EQ(r.status, 400) << row.target << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.Json()["code"], row.code) << row.target;
    EXPECT_NE(r.body.find("JSON nested deeper than 64 levels"), std::string::npos) << r.body.substr(0, 200);
  }
}

TEST_F(HardeningHttpTest, RuntimeFiguresNeedAToken) {
  EXPECT_EQ(Send(port_, "GET", "/ds/pprof").status, 401);
  Reply r = Send(port_, "GET", "/ds/pprof", {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(r.status, 200) << r.body;
  // Two Authorization headers are refused with 400 although the first holds a valid token: the
  // service must not pick one of them.
  r = Send(port_, "GET", "/ds/group",
           {{"Authorization", "Bearer " + token_}, {"Authorization", "Bearer other"}});
  EXPECT_EQ(r.status, 400) << r.body;
}

TEST_F(HardeningHttpTest, ProjectsOnSqliteKeepTheirGroupsApart) {
  // The token and the x-request-project header both name "p-apart", while auth_ belongs to
  // "default".
  ds::http::testing::HeaderList p2 = {{"Authorization", "Bearer " + svc_->Token("p-apart", "u-harden")},
                                      {"Content-Type", "application/json"},
                                      {"x-request-project", "p-apart"}};
  const nlohmann::json group = {{"name", "apart"}, {"type", "http"}, {"setting", {{"baseUrl", "http://x"}}}};
  ASSERT_EQ(Call("POST", "/ds/group", group).status, 200);
  // The same name in another project is no duplicate, and each project lists only its own group.
  Reply created = Send(port_, "POST", "/ds/group", p2, group.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id2 = created.Json().value("InsertedID", "");
  // Collects ids, not names: both groups are called "apart", so only the id tells them apart.
  auto names = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& g : r.Json()) out.push_back(g.value("id", ""));
    return out;
  };
  Reply mine = Call("GET", "/ds/group");
  Reply theirs = Send(port_, "GET", "/ds/group", p2);
  ASSERT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  // An exact match works here because no other test writes to this project. The default project
  // may hold groups left by other tests, so for it only the absence of id2 is checked.
  EXPECT_EQ(names(theirs), std::vector<std::string>{id2}) << theirs.body;
  auto m = names(mine);
  EXPECT_EQ(std::find(m.begin(), m.end(), id2), m.end()) << mine.body;
  EXPECT_EQ(Call("GET", "/ds/group/" + id2).Json().dump().find("apart"), std::string::npos)
      << "a group of another project is not found by id";
  // The project has a metadata file of its own; the '-' of "p-apart" (0x2D) appears in the file
  // name as %2D.
  EXPECT_TRUE(fs::exists(dir_ / "meta.p%2Dapart.db"));
}

TEST_F(HardeningHttpTest, ConcurrentCreatesOfOneNameStoreOneAndAnswerTheRestAsDuplicates) {
  // Sized up front so that each thread writes only its own element and nothing is reallocated,
  // which makes a lock unnecessary.
  std::vector<Reply> replies(20);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // A start gate: each thread counts itself in and spins until all 20 are there, so the
      // requests go out as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < 20) std::this_thread::yield();
      replies[i] = Call("POST", "/ds/group",
                        {{"name", "raced"}, {"type", "http"}, {"setting", {{"baseUrl", "http://x"}}}});
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Json().value("code", 0), 160010009) << r.body;
  }
  // Exactly one request wins, so the other 19 must have taken the duplicate branch above. The
  // listing below confirms it from the stored rows.
  EXPECT_EQ(ok, 1);
  Reply listed = Call("GET", "/ds/group?query=" + UrlEncode(R"({"filter":{"name":"raced"}})"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Json().size(), 1u) << listed.body;
}

TEST_F(HardeningHttpTest, SqliteSourcesOpenOnlyInsideTheSourceFolder) {
  const fs::path folder = dir_ / "data" / "sources";
  ASSERT_TRUE(fs::is_directory(folder)) << "the folder is made at start-up";
  // An empty file is a valid, empty database to SQLite, so this one can be opened. Its twin
  // outside the folder differs only in place, which makes the location the reason for the refusal.
  std::ofstream(folder / "inside.db").close();
  std::ofstream(dir_ / "outside.db").close();
  auto validate = [&](const std::string& path) {
    return Call("POST", "/ds/group/validate", {{"driverType", "SQLite3"}, {"filePath", path}});
  };
  Reply inside = validate((folder / "inside.db").string());
  EXPECT_EQ(inside.status, 200) << inside.body;
  // The second path begins with the allowed folder as text, but data/sources/../../outside.db
  // resolves to outside.db, so comparing prefixes without resolving ".." would let it in. The
  // third is a metadata database in the service's directory.
  for (const std::string& path :
       {(dir_ / "outside.db").string(), (folder / ".." / ".." / "outside.db").string(),
        (dir_ / "meta.db").string(), std::string("/etc/passwd")}) {
    Reply r = validate(path);
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    EXPECT_NE(r.body.find("SQLite文件不在允许的目录中"), std::string::npos) << path << ": " << r.body;
  }
}

// A metadata database whose table already holds duplicate names (written before its unique key
// existed) stops the start-up with the values named, and starts once they are resolved.
TEST(UniqueNamesStartUpTest, StoredDuplicateNamesStopTheStartUpWithTheirValues) {
  // Uses a directory and process of its own, since this service is meant to end during start-up
  // and cannot be the shared one.
  const fs::path dir = fs::temp_directory_path() / ("ds-dup-start-" + ds::testing::UniqueSuffix());
  fs::create_directories(dir);
  ds::metadb::Settings meta;
  meta.db_type = "sqlite3";
  meta.sqlite3.path = (dir / "meta.db").string();
  {
    // The table is made by hand before the service runs, with no unique key on name, so that two
    // ids can both hold 'twin'. The client is closed before the process opens the same file.
    auto db = ds::metadb::Client::Open(meta);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    const auto ctx = ds::metadb::Ctx::WithTimeout(std::chrono::seconds(10));
    for (const char* sql :
         {"CREATE TABLE data_group (id varchar(255) PRIMARY KEY, name varchar(255) NOT NULL, "
          "type text, setting text, createTime datetime, remark text)",
          "INSERT INTO data_group (id, name, type) VALUES ('a', 'twin', 'http'), ('b', "
          "'twin', 'http')"}) {
      auto r = (*db)->ExecRawIn(ctx, "p-old", sql);
      ASSERT_TRUE(r.ok()) << r.error().Text();
    }
    (*db)->Close();
  }
  const std::string config =
      "App:\n  ServerName: ds-dup-" + ds::testing::UniqueSuffix() + "\n  LocaleDir: " + DS_SOURCE_DIR +
      "/locales\n" + "  Etcd: {Endpoints: [" + ds::testing::EtcdEndpoint() + "], DialTimeout: 5}\n" +
      "  Redis: {Addrs: [" + ds::testing::RedisAddr() + "]}\n" +
      "  Database: {DBType: sqlite3, Sqlite3: {Path: " + meta.sqlite3.path + "}}\n" +
      "  JWTAuth: {SigningKey: dup-start-signing-key-0123456789abcdef}\n" +
      "  Server: {HTTP: {Host: 127.0.0.1, Port: 0}, GRPC: {Host: 127.0.0.1, Port: 0}}\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the process reads it.
  std::ofstream(dir / "c.yaml") << config;
  ds::testing::Process p((dir / "c.yaml").string(), {}, dir);
  // The process has to end by itself with exit code 1; the text searched for below then names
  // project, table, column, value and the count of 2 rows.
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.Out() + p.Err();
  // The log's text form escapes the quotes around the value.
  EXPECT_NE(out.find("请先改名或删除重复记录: 项目[p-old]表[data_group]列[name]: \\\"twin\\\"(2行)"),
            std::string::npos)
      << out;
  fs::remove_all(dir);
}

}  // namespace
