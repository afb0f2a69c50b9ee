// Stored secrets at rest, against the real data-service on SQLite, PostgreSQL and MariaDB metadata: a
// "db" group (a MariaDB source with a password of its own) and an "http" group with an API key, a
// credential header and an interface with a credential query parameter. The raw rows are read with the
// database's own client (sqlite3, psql, mysql). Each case walks one metadata database through the
// secrets' life: stored in the clear without a key, sealed in place at the next start, used after
// restarts, rotated to a second key, refused with a wrong or missing key, and refused when moved to
// another record.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "http/test_client.h"
#include "support/http_upstream.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using ds::testing::HttpUpstream;
using ds::testing::UpstreamAnswer;
using ds::testing::UpstreamRequest;
using nlohmann::json;

// Runs a shell command; its output (standard output and error) and exit status.
struct Ran {
  int status = -1;
  std::string out;
};
Ran Shell(const std::string& command) {
  Ran r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Key(char fill) {
  // Base64 of 32 bytes of one letter: distinct keys, readable in a failure.
  const std::string raw(32, fill);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i + 3 <= 30; i += 3) {
    const unsigned v =
        (unsigned(uint8_t(raw[i])) << 16) | (unsigned(uint8_t(raw[i + 1])) << 8) | uint8_t(raw[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  const unsigned v = (unsigned(uint8_t(raw[30])) << 16) | (unsigned(uint8_t(raw[31])) << 8);
  out += a[(v >> 18) & 63];
  out += a[(v >> 12) & 63];
  out += a[(v >> 6) & 63];
  return out + "=";
}

class SecretsAtRestTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    s_ = ds::testing::UniqueSuffix(8);
    project_ = "dssec_" + s_;
    db_password_ = "Pw-" + s_ + "-dbpass";
    secrets_ = {db_password_, "Ak-" + s_ + "-apikey", "Ht-" + s_ + "-header", "Qt-" + s_ + "-query"};
    dir_ = fs::temp_directory_path() / ("ds-secrets-" + s_);
    fs::create_directories(dir_);
    // The "db" group's source: a MariaDB account of its own, whose password is one of the secrets. On
    // MariaDB metadata the service uses it as well, so the only databases it sees are this test's.
    const Ran made = My("CREATE DATABASE " + project_ + "_src; CREATE TABLE " + project_ +
                        "_src.items (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO " + project_ +
                        "_src.items VALUES (1, 'first'); CREATE DATABASE " + project_ + "_meta; " +
                        "CREATE USER '" + project_ + "'@'%' IDENTIFIED BY '" + db_password_ + "'; " +
                        "CREATE USER '" + project_ + "'@'localhost' IDENTIFIED BY '" + db_password_ + "'; " +
                        "GRANT ALL PRIVILEGES ON `dssec\\_" + s_ + "%`.* TO '" + project_ + "'@'%'; " +
                        "GRANT ALL PRIVILEGES ON `dssec\\_" + s_ + "%`.* TO '" + project_ + "'@'localhost';");
    ASSERT_EQ(made.status, 0) << made.out;
    if (GetParam() == "sqlite3") {
      database_ = "{DBType: sqlite3, Sqlite3: {Path: " + (dir_ / "meta.db").string() + "}}";
    } else if (GetParam() == "postgres") {
      const Ran pg = Psql("postgres", "CREATE DATABASE " + project_);
      ASSERT_EQ(pg.status, 0) << pg.out;
      database_ = "{DBType: postgres, Postgres: {Host: " + ds::testing::PgHost() +
                  ", Port: " + std::to_string(ds::testing::PgPort()) + ", User: " + ds::testing::PgUser() +
                  ", Password: " + ds::testing::PgPassword() + ", DBName: " + project_ +
                  ", SSLMode: disable}, MaxIdleConns: 2}";
    } else {
      database_ = "{DBType: mysql, MySQL: {Host: " + ds::testing::MysqlHost() +
                  ", Port: " + std::to_string(ds::testing::MysqlPort()) + ", User: " + project_ +
                  ", Password: '" + db_password_ + "', DBName: " + project_ +
                  "_meta, Parameters: 'charset=utf8mb4&parseTime=true'}}";
    }
  }
  void TearDown() override {
    svc_.reset();
    if (GetParam() == "postgres") Psql("postgres", "DROP DATABASE IF EXISTS " + project_ + " WITH (FORCE)");
    My("DROP DATABASE IF EXISTS " + project_ + "; DROP DATABASE IF EXISTS " + project_ +
       "_src; DROP DATABASE IF EXISTS " + project_ + "_meta; DROP USER IF EXISTS '" + project_ +
       "'@'%'; DROP USER IF EXISTS '" + project_ + "'@'localhost';");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static Ran My(const std::string& sql) {
    return Shell("mysql -h " + ds::testing::MysqlHost() + " -P " + std::to_string(ds::testing::MysqlPort()) +
                 " -u " + ds::testing::MysqlUser() + " -p" + ds::testing::MysqlPassword() + " -N -B -e " +
                 Quoted(sql));
  }
  static Ran Psql(const std::string& db, const std::string& sql) {
    return Shell("PGPASSWORD=" + ds::testing::PgPassword() + " psql -h " + ds::testing::PgHost() + " -p " +
                 std::to_string(ds::testing::PgPort()) + " -U " + ds::testing::PgUser() + " -d " + db +
                 " -v ON_ERROR_STOP=1 -At -c " + Quoted(sql));
  }
  // Every stored text of the project's groups and interfaces, read with the database's own client.
  std::string RawRows() {
    Ran r;
    if (GetParam() == "sqlite3") {
      for (const auto& f : fs::directory_iterator(dir_)) {
        if (f.path().extension() != ".db") continue;
        Ran one = Shell("sqlite3 " + Quoted(f.path().string()) + " .dump");
        r.status = one.status;
        r.out += one.out;
        if (one.status != 0) break;
      }
    } else if (GetParam() == "postgres") {
      r = Psql(project_, "SELECT g::text FROM \"" + project_ +
                             "\".data_group g UNION ALL SELECT i::text FROM \"" + project_ +
                             "\".data_interface i");
    } else {
      r = My("SELECT * FROM " + project_ + ".data_group; SELECT * FROM " + project_ + ".data_interface;");
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("baseUrl"), std::string::npos)
        << "the rest of the settings stays readable: " << r.out;
    return r.out;
  }
  // Replaces the stored settings of one group by another group's, as someone with write access could.
  void CopySetting(const std::string& from, const std::string& to) {
    if (GetParam() == "sqlite3") {
      const std::string db = (dir_ / ("meta." + project_ + ".db")).string();
      Ran r = Shell("sqlite3 " + Quoted(db) + " " +
                    Quoted("UPDATE data_group SET setting = (SELECT setting FROM data_group WHERE id = '" +
                           from + "') WHERE id = '" + to + "'"));
      ASSERT_EQ(r.status, 0) << r.out;
    } else if (GetParam() == "postgres") {
      const std::string t = "\"" + project_ + "\".data_group";
      Ran r = Psql(project_, "UPDATE " + t + " SET setting = (SELECT setting FROM " + t + " WHERE id = '" +
                                 from + "') WHERE id = '" + to + "'");
      ASSERT_EQ(r.status, 0) << r.out;
    } else {
      const std::string t = project_ + ".data_group";
      Ran r = My("UPDATE " + t + " AS a JOIN " + t + " AS b ON b.id = '" + from +
                 "' SET a.setting = b.setting " + "WHERE a.id = '" + to + "'");
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }

  // Starts the service with the given environment (keys); `ready` is the line to wait for.
  void Start(std::vector<std::string> env, const std::string& ready = "数据库连接加载完毕") {
    svc_.reset();
    env_ = env;
    svc_ = std::make_unique<ds::testing::ServiceProcess>(
        ds::testing::ServiceOptions{.name = "secrets",
                                    .database = database_,
                                    .redis_prefix = "secrets:revoked:",
                                    .env = env,
                                    .ready = ready});
    auth_ = {{"Authorization", "Bearer " + svc_->Token(project_, "u-secrets")},
             {"x-request-project", project_},
             {"Content-Type", "application/json"}};
  }
  // A start that must fail: its exit status and output.
  Ran StartFails(std::vector<std::string> env, const std::string& says) {
    Start(std::move(env), says);
    Ran r;
    r.status = svc_->process().Wait();
    r.out = svc_->Output();
    svc_.reset();
    return r;
  }
  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return Send(svc_->port(), method, target, auth_, body.is_null() ? "" : body.dump());
  }
  // `data-service secrets rotate` with the running service's configuration and environment.
  Ran Rotate() {
    std::string command = "env -i";
    for (const auto& e : env_) command += " " + Quoted(e);
    return Shell(command + " " + std::string(DS_BINARY_DIR) + "/bin/data-service -c " +
                 Quoted((svc_->dir() / "c.yaml").string()) + " secrets rotate");
  }
  std::string KeyFile(const std::string& key) {
    const fs::path f = dir_ / "secrets.key";
    std::ofstream(f) << key << "\n";
    return f.string();
  }

  void ExpectNoSecretIn(const std::string& raw) {
    for (const auto& secret : secrets_)
      EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in " << raw;
  }
  // Both interfaces answer with what only the opened secrets give.
  void ExpectInvocationsWork(HttpUpstream& upstream) {
    Reply db = Call("POST", "/ds/p/" + project_ + "-db", json::object());
    EXPECT_EQ(db.status, 200) << db.body;
    EXPECT_NE(db.body.find("first"), std::string::npos) << db.body;
    const size_t before = upstream.Requests().size();
    Reply http = Call("POST", "/ds/p/" + project_ + "-http", json::object());
    EXPECT_EQ(http.status, 200) << http.body;
    auto seen = upstream.Requests();
    ASSERT_EQ(seen.size(), before + 1) << http.body;
    EXPECT_EQ(seen.back().Header("X-Key"), secrets_[1]);
    EXPECT_EQ(seen.back().Header("X-Auth-Token"), secrets_[2]);
    EXPECT_NE(seen.back().Query().find("access_token=" + secrets_[3]), std::string::npos)
        << seen.back().target;
  }

  std::string s_, project_, db_password_, database_;
  std::vector<std::string> secrets_, env_;
  fs::path dir_;
  std::unique_ptr<ds::testing::ServiceProcess> svc_;
  ds::http::testing::HeaderList auth_;
};

TEST_P(SecretsAtRestTest, SealedInPlaceUsedRotatedAndBoundToTheirRecord) {
  HttpUpstream upstream([](const UpstreamRequest&) { return UpstreamAnswer{200, {}, R"({"ok":true})"}; });
  const std::string k1 = Key('a'), k2 = Key('b'), k3 = Key('c');

  // 1. No key: the service starts, says once that secrets are stored in the clear, and is ready.
  Start({});
  ASSERT_TRUE(svc_->ok()) << svc_->error();
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  Reply r = Call("POST", "/ds/group",
                 {{"name", "src"},
                  {"type", "db"},
                  {"setting",
                   {{"driverType", "MariaDB"},
                    {"ip", ds::testing::MysqlHost()},
                    {"port", ds::testing::MysqlPort()},
                    {"username", project_},
                    {"password", db_password_},
                    {"dbName", project_ + "_src"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string db_group = r.Json().value("InsertedID", "");
  const json http_setting = {
      {"baseUrl", base},
      {"headers", {{{"key", "X-Auth-Token"}, {"value", secrets_[2]}}, {{"key", "Accept"}, {"value", "*/*"}}}},
      {"authorization",
       {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", secrets_[1]}, {"addTo", "Header"}}}}}};
  r = Call("POST", "/ds/group", {{"name", "api"}, {"type", "http"}, {"setting", http_setting}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string http_group = r.Json().value("InsertedID", "");
  r = Call("POST", "/ds/group", {{"name", "other"}, {"type", "http"}, {"setting", {{"baseUrl", base}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string other_group = r.Json().value("InsertedID", "");
  const json http_iface = {{"url", "/echo"},
                           {"method", "GET"},
                           {"params", {{"query", {{{"key", "access_token"}, {"value", secrets_[3]}}}}}},
                           {"authorization", {{"type", "Parent"}}}};
  for (const auto& [suffix, group, setting] :
       {std::tuple{
            "-db", db_group,
            json{{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT name FROM items WHERE id = 1"}}},
        std::tuple{"-http", http_group, http_iface}, std::tuple{"-other", other_group, http_iface}}) {
    r = Call("POST", "/ds/interface",
             {{"name", project_ + suffix},
              {"key", project_ + suffix},
              {"dataGroup", {{"id", group}}},
              {"setting", setting}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Reply ready;
  for (int i = 0; i < 100 && (ready = Send(svc_->port(), "GET", "/ds/readyz")).status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ready.status, 200) << ready.body;
  ExpectInvocationsWork(upstream);
  const std::string clear_out = svc_->Output();
  size_t warnings = 0;
  for (size_t at = 0; (at = clear_out.find("以明文存储", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << clear_out;
  std::string raw = RawRows();
  for (const auto& secret : secrets_)
    EXPECT_NE(raw.find(secret), std::string::npos) << "in the clear: " << secret;

  // 2. A key (from the environment): the clear secrets are sealed in place at start-up.
  Start({"DS_SECRETS_KEY=" + k1, "App.Secrets.KeyId=k1"});
  ASSERT_TRUE(svc_->ok()) << svc_->error();
  EXPECT_NE(svc_->Output().find("本次加密"), std::string::npos) << svc_->Output();
  EXPECT_EQ(svc_->Output().find("以明文存储"), std::string::npos);
  raw = RawRows();
  ExpectNoSecretIn(raw);
  EXPECT_NE(raw.find("enc:v1:k1:"), std::string::npos) << raw;
  ExpectInvocationsWork(upstream);

  // Answers stay masked, and a masked secret sent back keeps the stored one.
  for (const auto& id : {http_group, db_group}) {
    r = Call("GET", "/ds/group/" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("enc:v1"), std::string::npos) << r.body;
    ExpectNoSecretIn(r.body);
    json back = r.Json();
    back.erase("id");
    back.erase("createTime");
    r = Call("PUT", "/ds/group/" + id, back);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  r = Call("GET", "/ds/interface?query=" + std::string("%7B%22filter%22%3A%7B%7D%7D"));
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectNoSecretIn(r.body);
  EXPECT_EQ(r.body.find("enc:v1"), std::string::npos) << r.body;
  ExpectInvocationsWork(upstream);
  // A new record never takes a sealed value in.
  r = Call("POST", "/ds/group",
           {{"name", "copy"},
            {"type", "http"},
            {"setting",
             {{"baseUrl", base},
              {"password", "enc:v1:k1:" + std::string(16, 'A') + ":" + std::string(32, 'A')}}}});
  EXPECT_EQ(r.status, 400) << r.body;
  ExpectNoSecretIn(svc_->Output());

  // 3. A restart, the same key from a file: everything still works.
  Start({"App.Secrets.KeyFile=" + KeyFile(k1), "App.Secrets.KeyId=k1"});
  ASSERT_TRUE(svc_->ok()) << svc_->error();
  ExpectInvocationsWork(upstream);

  // 4. A second key, the first kept as an old one; rotation leaves nothing under the first.
  const std::vector<std::string> rotated = {"DS_SECRETS_KEY=" + k2, "App.Secrets.KeyId=k2",
                                            "App.Secrets.OldKeys=k1:" + k1};
  Start(rotated);
  ASSERT_TRUE(svc_->ok()) << svc_->error();
  ExpectInvocationsWork(upstream);
  Ran rot = Rotate();
  EXPECT_EQ(rot.status, 0) << rot.out;
  EXPECT_NE(rot.out.find("records rewritten"), std::string::npos) << rot.out;
  EXPECT_EQ(rot.out.find(" 0 values re-encrypted"), std::string::npos) << rot.out;
  raw = RawRows();
  EXPECT_EQ(raw.find("enc:v1:k1:"), std::string::npos) << raw;
  EXPECT_NE(raw.find("enc:v1:k2:"), std::string::npos) << raw;
  ExpectNoSecretIn(raw);
  rot = Rotate();
  EXPECT_EQ(rot.status, 0) << rot.out;
  EXPECT_NE(rot.out.find(" 0 records rewritten, 0 values re-encrypted"), std::string::npos)
      << "a second run: " << rot.out;
  ExpectNoSecretIn(rot.out);

  // 5. Wrong, missing and malformed keys stop start-up, naming the key the values need.
  for (const auto& env :
       std::vector<std::vector<std::string>>{{"DS_SECRETS_KEY=" + k1, "App.Secrets.KeyId=k1"}, {}}) {
    Ran failed = StartFails(env, "未配置的密钥[k2]");
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.out.find("未配置的密钥[k2]"), std::string::npos) << failed.out;
  }
  Ran malformed = StartFails({"DS_SECRETS_KEY=" + k3.substr(4)}, "存储密钥配置错误");
  EXPECT_EQ(malformed.status, 1) << malformed.out;
  EXPECT_NE(malformed.out.find("存储密钥配置错误"), std::string::npos) << malformed.out;

  // 6. A sealed value moved to another record does not open there, and says so.
  CopySetting(http_group, other_group);
  Start({"DS_SECRETS_KEY=" + k2, "App.Secrets.KeyId=k2"});
  ASSERT_TRUE(svc_->ok()) << svc_->error();
  r = Call("POST", "/ds/p/" + project_ + "-other", json::object());
  EXPECT_EQ(r.status, 400) << r.body;
  // The invocation answers under its own code, with the cause that names the record and the key.
  EXPECT_NE(r.body.find("无法用密钥[k2]解密"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data_group/" + other_group + "#setting/authorization"), std::string::npos) << r.body;
  ExpectNoSecretIn(r.body);
  ExpectInvocationsWork(upstream);
  ExpectNoSecretIn(svc_->Output());
}

INSTANTIATE_TEST_SUITE_P(Metadata, SecretsAtRestTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
