// The gRPC interface end to end: the real data-service (SQLite metadata, a SQLite source, the stand-in
// platform) called through generated gRPC clients, as the platform's services call it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth/token_service.h"
#include "dataService/ds.grpc.pb.h"
#include "etcd/client.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "http/test_client.h"
#include "platform/platform_stub_process.h"
#include "support/http_upstream.h"
#include "support/process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ds::testing::FreePort;

constexpr char kNoToken[] = "元数据中无Token认证信息";
constexpr char kMismatch[] = "元数据中项目id与认证中项目id不一致";

// One data-service process with a gRPC port, its configuration and the stand-in platform.
struct Service {
  // Holds the configuration, the metadata database and the source files of this one process;
  // Stop() deletes it as a whole.
  fs::path dir;
  std::string name;
  int http_port = 0;
  int grpc_port = 0;
  std::unique_ptr<ds::testing::PlatformStubProcess> stub;
  std::unique_ptr<ds::testing::Process> process;
  // Set only once the process has reported that it is ready.
  std::shared_ptr<grpc::Channel> channel;

  // `extra`: further lines under App.
  bool Start(const std::string& key, const std::string& extra, std::string* error) {
    const std::string suffix = ds::testing::UniqueSuffix();
    dir = fs::temp_directory_path() / ("ds-grpc-e2e-" + suffix);
    fs::create_directories(dir / "sources");
    std::ifstream seed_file(std::string(DS_SOURCE_DIR) + "/tools/platform_seed.json");
    stub = std::make_unique<ds::testing::PlatformStubProcess>(json::parse(seed_file));
    if (!stub->ok()) {
      *error = stub->error();
      return false;
    }
    // Both ports are picked before the configuration is written, because the process reads them
    // there and the clients need the same numbers.
    http_port = FreePort();
    grpc_port = FreePort();
    name = "ds-grpc-" + suffix;
    std::string services;
    // Gives "role: name, role: name, " for a YAML map in braces, where a comma after the last pair
    // is allowed.
    for (const auto& [role, n] : stub->Services()) services += role + ": " + n + ", ";
    // Everything below App is indented by two spaces. Lines passed in extra must use the same
    // indentation to land under App. The loopback range is opened under Egress so that interfaces
    // can call an upstream run by the test.
    const std::string config =
        "App:\n  ServerName: " + name + "\n  LocaleDir: " + DS_SOURCE_DIR + "/locales\n" +
        "  Etcd: {Endpoints: [" + ds::testing::EtcdEndpoint() + "], DialTimeout: 5}\n" +
        "  Redis: {Addrs: [" + ds::testing::RedisAddr() + "]}\n" +
        "  Log: {Level: 4}\n  Database: {DBType: sqlite3, Sqlite3: {Path: " + (dir / "meta.db").string() +
        "}}\n" + "  JWTAuth: {SigningMethod: HS512, RedisPrefix: 'grpc:revoked:'}\n" +
        "  Sources: {SqliteFolder: " + (dir / "sources").string() + "}\n" +
        "  Server: {HTTP: {Host: 127.0.0.1, Port: " + std::to_string(http_port) +
        "}, GRPC: {Host: 127.0.0.1, Port: " + std::to_string(grpc_port) + ", Timeout: 30}}\n" +
        "  Root: {UserName: grpc-root}\n" + "  API: {Type: tenant, Services: {" + services + "}}\n" +
        "  Invoke: {Egress: {Allow: [127.0.0.0/8]}}\n" + extra;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the process starts.
    std::ofstream(dir / "c.yaml") << config;
    // The signing key and the platform credentials are passed as separate settings and are not
    // written into the file.
    process = std::make_unique<ds::testing::Process>(
        (dir / "c.yaml").string(),
        std::vector<std::string>{"App.JWTAuth.SigningKey=" + key, "App.API.AK=local-tenant-ak",
                                 "App.API.SK=local-tenant-sk"},
        dir);
    // Waits for the start-up message, since a call made earlier could find the server not yet
    // listening. If it does not come, the output of the process becomes the error text.
    if (!process->WaitForOutput("数据库连接加载完毕")) {
      *error = process->Out() + process->Err();
      return false;
    }
    // Creating a channel does not connect yet; the first call does.
    channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials());
    return true;
  }
  int Stop() {
    int status = 0;
    if (process) {
      process->Signal(SIGTERM);
      status = process->Wait();
      process.reset();
    }
    stub.reset();
    fs::remove_all(dir);
    return status;
  }
};

class GrpcE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service;
    std::string error;
    // Stored secrets are sealed at rest: the answers to "spm" callers show that they are opened for them.
    ASSERT_TRUE(
        service_->Start(Key(), "  Secrets: {Key: MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=}\n", &error))
        << error;
  }
  static void TearDownTestSuite() {
    if (service_) {
      // Asks the process for an orderly shutdown after all tests of the suite; a crash on the way
      // out would show as another exit status.
      EXPECT_EQ(service_->Stop(), 0);
    }
    delete service_;
    service_ = nullptr;
  }
  // Ends each test at once when the suite has no service, instead of letting it use a null
  // pointer.
  void SetUp() override { ASSERT_NE(service_, nullptr); }

  // Created on first use and then kept, so the process and all tokens of this test program share
  // one key.
  static const std::string& Key() {
    static const std::string key = "grpc-signing-key-" + ds::testing::UniqueSuffix(16);
    return key;
  }
  // Signs in the test program what the server verifies, which works because method and key are the
  // same on both sides. A failure gives an empty string, which Ctx treats as no token.
  static std::string Token(const std::string& project, const std::string& type = "project") {
    ds::auth::TokenService ts({"HS512", Key(), 3600, ""}, nullptr);
    auto t = ts.Issue("u-grpc", project, type);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->access_token : "";
  }
  // A client context with the token and project (either left out when empty) and optionally "lang".
  static std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token, const std::string& project,
                                                  const std::string& lang = "") {
    // gRPC allows a ClientContext for one call only, and it can be neither copied nor moved, so
    // each call gets a new one on the heap.
    auto c = std::make_unique<grpc::ClientContext>();
    if (!token.empty()) c->AddMetadata("authorization", token);
    if (!project.empty()) c->AddMetadata("x-request-project", project);
    if (!lang.empty()) c->AddMetadata("lang", lang);
    // A server that hangs then ends the call with an error after 30 seconds instead of blocking
    // the test run.
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  }
  // Used as Default().get() inside a call: the temporary lives until the end of the full
  // expression, which covers a blocking call.
  static std::unique_ptr<grpc::ClientContext> Default() { return Ctx(Token("default"), "default"); }

  // The records of all tests share one database, so fixed names could meet those of another test.
  static std::string UniqueName(const std::string& base) { return base + "-" + ds::testing::UniqueSuffix(); }

  // A "db" group over a fresh SQLite file in the source folder with a table t(id, name); returns its id.
  static std::string SqliteGroup(const std::string& name, const std::string& project = "default") {
    const fs::path file = service_->dir / "sources" / (name + ".db");
    // Opening and closing the stream leaves a file of zero bytes, which SQLite takes as an empty
    // database.
    std::ofstream(file).close();
    auto groups = dataService::DataGroupService::NewStub(service_->channel);
    api::CreateRequest req;
    req.set_data(json{
        {"name", name}, {"type", "db"}, {"setting", {{"driverType", "SQLite3"}, {"filePath", file.string()}}}}
                     .dump());
    api::Response res;
    auto st = groups->Create(Ctx(Token(project), project).get(), req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(res.status()) << res.info() << " " << res.detail();
    // A failed creation has already been recorded as a test failure; the caller then gets an empty
    // id, because "{}" has none.
    return json::parse(res.result().empty() ? "{}" : res.result()).value("id", "");
  }
  // Uses one text as both name and key and returns it, since Proxy finds an interface by its key.
  // The project must be the one that holds the group.
  static std::string Interface(const std::string& group_id, const std::string& key, const json& setting,
                               const std::string& project = "default") {
    auto interfaces = dataService::DataInterfaceService::NewStub(service_->channel);
    api::CreateRequest req;
    req.set_data(
        json{{"name", key}, {"key", key}, {"dataGroup", {{"id", group_id}}}, {"setting", setting}}.dump());
    api::Response res;
    auto st = interfaces->Create(Ctx(Token(project), project).get(), req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(res.status()) << res.info() << " " << res.detail();
    return key;
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite and shared by the
  // tests in between.
  static inline Service* service_ = nullptr;
};

// An empty result becomes JSON null, whose size is 0, so the checks for "no records" also accept
// it. Calling value() on null throws, so a reply's status is checked before its fields are read
// that way.
json Result(const api::Response& r) {
  return r.result().empty() ? json() : json::parse(r.result());
}

// Follows one group through its life, reading it back after each change, because Update answers no
// record and a good status alone would not show what was stored.
TEST_F(GrpcE2eTest, EveryMethodOfTheGroupService) {
  auto stub = dataService::DataGroupService::NewStub(service_->channel);
  const std::string name = UniqueName("grpc-group");
  const json group = {
      {"name", name},
      {"type", "http"},
      {"remark", "first"},
      {"setting",
       {{"baseUrl", "https://api.example.com"},
        {"authorization",
         {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", "k-secret"}, {"addTo", "Header"}}}}}}}};
  api::CreateRequest create;
  create.set_data(group.dump());
  api::Response res;
  ASSERT_TRUE(stub->Create(Default().get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(res.code(), 200);
  EXPECT_EQ(res.info(), "ok");
  const std::string id = Result(res).value("id", "");
  ASSERT_EQ(id.size(), 24u) << res.result();
  EXPECT_EQ(Result(res)["name"], name) << "Create answers the request's record with its new id";

  api::GetOrDeleteRequest get;
  get.set_id(id);
  ASSERT_TRUE(stub->Get(Default().get(), get, &res).ok());
  ASSERT_TRUE(res.status()) << res.detail();
  EXPECT_EQ(Result(res)["name"], name);
  EXPECT_EQ(Result(res)["remark"], "first");
  // A project token reads the secrets masked, as over HTTP (the platform's "spm" callers get them).
  EXPECT_EQ(Result(res)["setting"]["authorization"]["data"]["value"], "******");

  // Query: all records of the project with their count; then a filtered one.
  api::QueryRequest query;
  ASSERT_TRUE(stub->Query(Default().get(), query, &res).ok());
  ASSERT_TRUE(res.status()) << res.detail();
  ASSERT_TRUE(Result(res).is_array());
  // The count has to match the records in the same reply, whatever other tests have left in the
  // project.
  EXPECT_EQ(res.count(), static_cast<int64_t>(Result(res).size()));
  EXPECT_GE(res.count(), 1);
  // The unique name narrows the answer to the one record made above.
  query.set_query(json{{"filter", {{"name", name}}}, {"withCount", true}}.dump());
  ASSERT_TRUE(stub->Query(Default().get(), query, &res).ok());
  ASSERT_EQ(Result(res).size(), 1u) << res.result();
  EXPECT_EQ(res.count(), 1);

  // Update (partial) and Replace (whole record).
  api::UpdateRequest update;
  update.set_id(id);
  // Only the remark is sent; an update changes the members it is given.
  update.set_data(json{{"remark", "second"}}.dump());
  ASSERT_TRUE(stub->Update(Default().get(), update, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_TRUE(res.result().empty());
  ASSERT_TRUE(stub->Get(Default().get(), get, &res).ok());
  EXPECT_EQ(Result(res)["remark"], "second");
  // Starts from the complete record, since Replace takes the whole of it. The request object is
  // reused and still carries the id.
  json replaced = group;
  replaced["remark"] = "third";
  update.set_data(replaced.dump());
  ASSERT_TRUE(stub->Replace(Default().get(), update, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  ASSERT_TRUE(stub->Get(Default().get(), get, &res).ok());
  EXPECT_EQ(Result(res)["remark"], "third");

  // CreateMany answers only the count; DeleteMany removes by option.
  const std::string many = UniqueName("grpc-many");
  create.set_data(
      json::array({{{"name", many + "-1"}, {"type", "http"}, {"setting", {{"baseUrl", "http://a"}}}},
                   {{"name", many + "-2"}, {"type", "http"}, {"setting", {{"baseUrl", "http://b"}}}}})
          .dump());
  ASSERT_TRUE(stub->CreateMany(Default().get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(res.count(), 2);
  EXPECT_TRUE(res.result().empty());
  api::QueryRequest both;
  // The filter names exactly the two new records. DeleteMany gets the same request, so a wider
  // filter would also delete the groups of other tests in this project.
  both.set_query(json{{"filter", {{"name", {{"$in", {many + "-1", many + "-2"}}}}}}}.dump());
  ASSERT_TRUE(stub->Query(Default().get(), both, &res).ok());
  // Seeing both records first is what gives the zero after DeleteMany its meaning.
  ASSERT_EQ(Result(res).size(), 2u) << res.result() << res.detail();
  ASSERT_TRUE(stub->DeleteMany(Default().get(), both, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  ASSERT_TRUE(stub->Query(Default().get(), both, &res).ok());
  EXPECT_EQ(Result(res).size(), 0u);

  // Get and Delete take the same request type, so the request made for reading serves here too.
  ASSERT_TRUE(stub->Delete(Default().get(), get, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  ASSERT_TRUE(stub->Get(Default().get(), get, &res).ok());
  // Both a refused reply and an answer without this id count as deleted. The status is tested
  // first, so value() is not called on the empty result of a refusal.
  EXPECT_FALSE(res.status() && Result(res).value("id", "") == id) << "deleted";
}

// The same kind of bad input gets a code of its own in each service: a broken query gives
// 160010016 for groups and 160020006 for interfaces, broken data 160010020 and 160020030.
TEST_F(GrpcE2eTest, GroupAndInterfaceServicesAnswerTheirOwnCodes) {
  auto groups = dataService::DataGroupService::NewStub(service_->channel);
  auto interfaces = dataService::DataInterfaceService::NewStub(service_->channel);
  api::QueryRequest bad_query;
  bad_query.set_query("{not json");
  api::CreateRequest bad_data;
  bad_data.set_data("[1, 2");
  // Nesting deeper than any record is refused before it is decoded.
  api::CreateRequest deep;
  // The brackets are balanced, so this is well-formed JSON and only its depth of 5000 can be the
  // reason for the refusal.
  deep.set_data(std::string(5000, '[') + std::string(5000, ']'));
  api::Response res;
  struct Case {
    const char* what;
    // The calls are stored as functions over the shared reply, so one loop can check methods with
    // different request types.
    std::function<grpc::Status()> call;
    int code;
  } cases[] = {
      {"group create, deep", [&] { return groups->Create(Default().get(), deep, &res); }, 160010020},
      {"interface create many, deep", [&] { return interfaces->CreateMany(Default().get(), deep, &res); },
       160020030},
      {"group query", [&] { return groups->Query(Default().get(), bad_query, &res); }, 160010016},
      {"group delete many", [&] { return groups->DeleteMany(Default().get(), bad_query, &res); }, 160010016},
      {"group create", [&] { return groups->Create(Default().get(), bad_data, &res); }, 160010020},
      {"group create many", [&] { return groups->CreateMany(Default().get(), bad_data, &res); }, 160010020},
      {"interface query", [&] { return interfaces->Query(Default().get(), bad_query, &res); }, 160020006},
      {"interface create", [&] { return interfaces->Create(Default().get(), bad_data, &res); }, 160020030},
  };
  for (const auto& c : cases) {
    // Emptied before each row, so nothing left from the previous reply can satisfy a check.
    res.Clear();
    auto st = c.call();
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error_message();
    EXPECT_FALSE(res.status()) << c.what;
    EXPECT_EQ(res.code(), c.code) << c.what << ": " << res.info();
    EXPECT_FALSE(res.detail().empty()) << c.what;
    EXPECT_TRUE(res.result().empty()) << c.what;
  }
}

// Takes an interface through the same steps as a group. It has to belong to an existing group, so
// one is created first.
TEST_F(GrpcE2eTest, EveryMethodOfTheInterfaceService) {
  const std::string group_id = SqliteGroup(UniqueName("grpc-if-group"));
  ASSERT_FALSE(group_id.empty());
  auto stub = dataService::DataInterfaceService::NewStub(service_->channel);
  const std::string key = UniqueName("grpc-if");
  api::CreateRequest create;
  create.set_data(json{{"name", key},
                       {"key", key},
                       {"dataGroup", {{"id", group_id}}},
                       {"setting", {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT 1 AS one"}}}}
                      .dump());
  api::Response res;
  ASSERT_TRUE(stub->Create(Default().get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  const std::string id = Result(res).value("id", "");
  ASSERT_EQ(id.size(), 24u) << res.result();

  api::GetOrDeleteRequest get;
  get.set_id(id);
  ASSERT_TRUE(stub->Get(Default().get(), get, &res).ok());
  ASSERT_TRUE(res.status()) << res.detail();
  EXPECT_EQ(Result(res)["key"], key);

  api::QueryRequest query;
  query.set_query(json{{"filter", {{"key", key}}}}.dump());
  ASSERT_TRUE(stub->Query(Default().get(), query, &res).ok());
  ASSERT_TRUE(res.status()) << res.detail();
  ASSERT_EQ(Result(res).size(), 1u);
  EXPECT_EQ(res.count(), 1);

  api::UpdateRequest update;
  update.set_id(id);
  // Changes the name and leaves the key alone, so the query by key made earlier stays usable to
  // the end.
  update.set_data(json{{"name", key + "-changed"}}.dump());
  ASSERT_TRUE(stub->Update(Default().get(), update, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  ASSERT_TRUE(stub->Get(Default().get(), get, &res).ok());
  EXPECT_EQ(Result(res)["name"], key + "-changed");
  // The whole record again, with new SQL as well as a new name, so that the check below covers a
  // nested member too.
  update.set_data(json{{"name", key + "-replaced"},
                       {"key", key},
                       {"dataGroup", {{"id", group_id}}},
                       {"setting", {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT 2 AS two"}}}}
                      .dump());
  ASSERT_TRUE(stub->Replace(Default().get(), update, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  ASSERT_TRUE(stub->Get(Default().get(), get, &res).ok());
  EXPECT_EQ(Result(res)["name"], key + "-replaced");
  EXPECT_EQ(Result(res)["setting"]["sql"], "SELECT 2 AS two");

  const std::string many = UniqueName("grpc-if-many");
  // Starts as an array, so each push_back adds one element, even for the first.
  json items = json::array();
  for (int i = 1; i <= 2; ++i)
    items.push_back({{"name", many + std::to_string(i)},
                     {"key", many + std::to_string(i)},
                     {"dataGroup", {{"id", group_id}}},
                     {"setting", {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT 1"}}}});
  create.set_data(items.dump());
  ASSERT_TRUE(stub->CreateMany(Default().get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(res.count(), 2);
  api::QueryRequest both;
  // Filters by key, where the group test filters by name; again only the two records made here
  // match.
  both.set_query(json{{"filter", {{"key", {{"$in", {many + "1", many + "2"}}}}}}}.dump());
  ASSERT_TRUE(stub->DeleteMany(Default().get(), both, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  ASSERT_TRUE(stub->Query(Default().get(), both, &res).ok());
  EXPECT_EQ(Result(res).size(), 0u) << res.result();

  ASSERT_TRUE(stub->Delete(Default().get(), get, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  // The key was the same through Update and Replace, so this query would still find the record if
  // the deletion had not worked.
  ASSERT_TRUE(stub->Query(Default().get(), query, &res).ok());
  EXPECT_EQ(Result(res).size(), 0u);
}

// The invocation data must be a JSON object: arrays, null, plain text and an empty string are
// refused with one code, while an empty object is enough.
TEST_F(GrpcE2eTest, ProxyInvokesWithAnObjectOnly) {
  const std::string group_id = SqliteGroup(UniqueName("grpc-proxy-group"));
  ASSERT_FALSE(group_id.empty());
  const std::string key = Interface(group_id, UniqueName("grpc-proxy"),
                                    {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT 7 AS seven"}});
  auto stub = dataService::DataService::NewStub(service_->channel);
  dataService::Request req;
  req.set_key(key);
  dataService::ProxyResponse res;

  req.set_data("[1, 2]");
  // The call itself succeeds even though the data is refused; the refusal is in the reply.
  ASSERT_TRUE(stub->Proxy(Default().get(), req, &res).ok());
  EXPECT_FALSE(res.status());
  EXPECT_EQ(res.code(), 160030004);

  for (const char* refused : {"", "null", "\"text\""}) {
    req.set_data(refused);
    ASSERT_TRUE(stub->Proxy(Default().get(), req, &res).ok());
    EXPECT_EQ(res.code(), 160030004) << refused;
  }

  req.set_data("{}");
  ASSERT_TRUE(stub->Proxy(Default().get(), req, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(res.code(), 200);
  // Unlike Create, which answers "ok", a successful invocation leaves info empty.
  EXPECT_EQ(res.info(), "");
  // A SQL interface has no upstream, so there is neither an HTTP status nor a header to relay.
  EXPECT_EQ(res.http_code(), 0);
  EXPECT_TRUE(res.headers().empty());
  json out = json::parse(res.result());
  ASSERT_EQ(out["data"].size(), 1u) << res.result();
  // SQLite reports no type for an expression column: the value may come back as text.
  EXPECT_TRUE(out["data"][0][0] == 7 || out["data"][0][0] == "7") << res.result();

  // An unknown key is the invocation's own failure, answered as a reply.
  req.set_key(UniqueName("no-such-key"));
  // The exact code is left open; what counts is that the failure comes as a reply and not as a
  // gRPC error.
  ASSERT_TRUE(stub->Proxy(Default().get(), req, &res).ok());
  EXPECT_FALSE(res.status());
  EXPECT_NE(res.code(), 200);
}

// An "http" interface's upstream answer: its status and every value of each header, under the name's
// canonical spelling whatever case the upstream used.
TEST_F(GrpcE2eTest, ProxyRelaysEveryValueOfTheUpstreamHeaders) {
  // Answers every request alike. The same header is sent in two spellings, which the reply must
  // join under one name.
  ds::testing::HttpUpstream upstream([](const ds::testing::UpstreamRequest&) {
    return ds::testing::UpstreamAnswer{
        202,
        {{"link", "</a>; rel=next"}, {"Link", "</b>; rel=last"}, {"x-trace-id", "t1"}, {"Set-Cookie", "s=1"}},
        "ok"};
  });
  auto groups = dataService::DataGroupService::NewStub(service_->channel);
  api::CreateRequest create;
  create.set_data(json{{"name", UniqueName("grpc-http")},
                       {"type", "http"},
                       {"setting", {{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream.port())}}}}
                      .dump());
  api::Response created;
  ASSERT_TRUE(groups->Create(Default().get(), create, &created).ok());
  ASSERT_TRUE(created.status()) << created.info() << " " << created.detail();
  // The interface's url is only a path; the host and the port come from the group's baseUrl.
  const std::string key =
      Interface(Result(created).value("id", ""), UniqueName("grpc-http"), {{"url", "/h"}});

  auto stub = dataService::DataService::NewStub(service_->channel);
  dataService::Request req;
  req.set_key(key);
  req.set_data("{}");
  dataService::ProxyResponse res;
  ASSERT_TRUE(stub->Proxy(Default().get(), req, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(res.http_code(), 202);
  EXPECT_EQ(res.result(), "ok");
  const json headers = json::parse(res.headers());
  // The values keep the order in which the upstream sent them, and a header with a single value is
  // still an array, as the next check shows.
  EXPECT_EQ(headers["Link"], json({"</a>; rel=next", "</b>; rel=last"})) << res.headers();
  EXPECT_EQ(headers["X-Trace-Id"], json({"t1"})) << res.headers();
  EXPECT_FALSE(headers.contains("link")) << res.headers();
  // Cookies of the upstream are not passed on to the caller.
  EXPECT_FALSE(headers.contains("Set-Cookie")) << res.headers();
}

// The data is empty, so the value put in place of {{#project}} can only come from the call itself.
TEST_F(GrpcE2eTest, ProxyPassesTheCallsProjectAsData) {
  const std::string group_id = SqliteGroup(UniqueName("grpc-project-group"));
  const std::string key =
      Interface(group_id, UniqueName("grpc-project"),
                {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT '{{#project}}' AS p"}});
  auto stub = dataService::DataService::NewStub(service_->channel);
  dataService::Request req;
  req.set_key(key);
  req.set_data("{}");
  dataService::ProxyResponse res;
  ASSERT_TRUE(stub->Proxy(Default().get(), req, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(json::parse(res.result())["data"][0][0], "default") << res.result();
}

// The data of a call names no project: system variables and records are read in the call's own
// project even when the data carries another one under "#project".
TEST_F(GrpcE2eTest, ProxyReadsOnlyTheCallsProject) {
  // Both projects get an interface under this one key, so the key alone does not say which is
  // meant; the call's project has to.
  const std::string key = UniqueName("grpc-isolated");
  const json setting = {{"sendType", "query"},
                        {"rawMode", true},
                        {"sql", "SELECT {{#$systemVariable.siteName}} AS site, '{{#project}}' AS p"}};
  for (const std::string project : {"default", "demo"}) {
    const std::string group_id = SqliteGroup(UniqueName("grpc-isolated-" + project), project);
    ASSERT_FALSE(group_id.empty());
    Interface(group_id, key, setting, project);
  }
  auto stub = dataService::DataService::NewStub(service_->channel);
  dataService::Request req;
  req.set_key(key);
  // Sent unchanged by both callers: it is true for the first one and a foreign project for the
  // second.
  req.set_data(json{{"#project", "default"}}.dump());
  dataService::ProxyResponse res;

  // The seeded project "default" has the variable; read in its own project it is answered.
  ASSERT_TRUE(stub->Proxy(Ctx(Token("default"), "default").get(), req, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(json::parse(res.result())["data"][0][0], "上海工厂") << res.result();

  // "demo" has no such variable: naming "default" in the data must not reach it.
  ASSERT_TRUE(stub->Proxy(Ctx(Token("demo"), "demo").get(), req, &res).ok());
  // Whether the missing variable makes the call fail or leaves an empty value is open here. The
  // other project's value must appear neither in the result nor in the error detail.
  EXPECT_EQ(res.result().find("上海工厂"), std::string::npos) << res.result();
  EXPECT_EQ(res.detail().find("上海工厂"), std::string::npos) << res.detail();
  // If the call did succeed, the second column still has to name the caller's project.
  if (res.status()) EXPECT_EQ(json::parse(res.result())["data"][0][1], "demo") << res.result();

  // Without the variable in the template, the call's project is what "#project" reads.
  const std::string plain = UniqueName("grpc-isolated-plain");
  // With no variable that could be missing, this call has to succeed, so the project can be
  // checked without a condition.
  Interface(SqliteGroup(UniqueName("grpc-isolated-plain"), "demo"), plain,
            {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT '{{#project}}' AS p"}}, "demo");
  // Only the key changes; the data still names "default", and "demo" must win over it.
  req.set_key(plain);
  ASSERT_TRUE(stub->Proxy(Ctx(Token("demo"), "demo").get(), req, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(json::parse(res.result())["data"][0][0], "demo") << res.result();
}

// Stored secrets of groups and interfaces: masked for project tokens, as the HTTP routes answer them;
// in the clear only for the platform's "spm" service tokens.
TEST_F(GrpcE2eTest, SecretsAreMaskedForProjectTokens) {
  // A project of its own, so an unfiltered query returns just the one record made here, which is
  // then found at index 0.
  const std::string project = "grpc-secrets-" + ds::testing::UniqueSuffix();
  const std::string secret = "k-secret-" + ds::testing::UniqueSuffix();
  auto groups = dataService::DataGroupService::NewStub(service_->channel);
  auto interfaces = dataService::DataInterfaceService::NewStub(service_->channel);
  const auto as_project = [&] { return Ctx(Token(project), project); };
  // The token names no project; the call's metadata supplies it.
  const auto as_service = [&] { return Ctx(Token("", "spm"), project); };

  api::CreateRequest create;
  create.set_data(
      json{{"name", UniqueName("grpc-secret-group")},
           {"type", "http"},
           {"setting",
            {{"baseUrl", "https://api.example.com"},
             {"authorization",
              {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", secret}, {"addTo", "Header"}}}}}}}}
          .dump());
  api::Response res;
  ASSERT_TRUE(groups->Create(as_project().get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_EQ(res.result().find(secret), std::string::npos)
      << "Create answers the record masked: " << res.result();
  const std::string group_id = Result(res).value("id", "");
  ASSERT_FALSE(group_id.empty());

  // The interface stores a secret of another kind, a bearer token, so the masking is checked for
  // two layouts.
  create.set_data(json{
      {"name", "secret-if"},
      {"key", UniqueName("grpc-secret-if")},
      {"dataGroup", {{"id", group_id}}},
      {"setting",
       {{"url", "/f"}, {"authorization", {{"type", "BearerToken"}, {"data", {{"token", "tok-" + secret}}}}}}}}
                      .dump());
  ASSERT_TRUE(interfaces->Create(as_project().get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  const std::string iface_id = Result(res).value("id", "");
  ASSERT_FALSE(iface_id.empty());

  api::GetOrDeleteRequest get_group, get_iface;
  get_group.set_id(group_id);
  get_iface.set_id(iface_id);
  api::QueryRequest all;
  struct Case {
    const char* what;
    std::function<grpc::Status(grpc::ClientContext*, api::Response*)> call;
    bool service;           // called with an "spm" token
    json::json_pointer at;  // where the secret sits in the answer
    std::string clear;      // the secret as stored
  };
  // Pointers into a single record. For a query they are put behind "/0", which gives
  // "/0/setting/authorization/data/value" for the group.
  const json::json_pointer group_value("/setting/authorization/data/value");
  const json::json_pointer iface_token("/setting/authorization/data/token");
  const json::json_pointer first("/0");
  auto get_g = [&](grpc::ClientContext* c, api::Response* r) { return groups->Get(c, get_group, r); };
  auto query_g = [&](grpc::ClientContext* c, api::Response* r) { return groups->Query(c, all, r); };
  auto get_i = [&](grpc::ClientContext* c, api::Response* r) { return interfaces->Get(c, get_iface, r); };
  auto query_i = [&](grpc::ClientContext* c, api::Response* r) { return interfaces->Query(c, all, r); };
  // Each read is made twice, once as a project and once as a service, so masking and clear text
  // are checked on the same records.
  const std::vector<Case> cases = {
      {"group Get", get_g, false, group_value, secret},
      {"group Query", query_g, false, first / group_value, secret},
      {"interface Get", get_i, false, iface_token, "tok-" + secret},
      {"interface Query", query_i, false, first / iface_token, "tok-" + secret},
      {"group Get (spm)", get_g, true, group_value, secret},
      {"group Query (spm)", query_g, true, first / group_value, secret},
      {"interface Get (spm)", get_i, true, iface_token, "tok-" + secret},
      {"interface Query (spm)", query_i, true, first / iface_token, "tok-" + secret},
  };
  for (const auto& c : cases) {
    // A new context for each row, since none can serve a second call.
    auto ctx = c.service ? as_service() : as_project();
    ASSERT_TRUE(c.call(ctx.get(), &res).ok()) << c.what;
    ASSERT_TRUE(res.status()) << c.what << ": " << res.detail();
    const json answer = Result(res);
    // Looked for first, because reading a missing path from a constant JSON value throws.
    ASSERT_TRUE(answer.contains(c.at)) << c.what << ": " << res.result();
    EXPECT_EQ(answer[c.at], c.service ? c.clear : "******") << c.what;
    // Searches the whole answer, so a copy of the secret in any other member would be found too.
    // The interface's token contains the same text, so one search covers both.
    if (!c.service) EXPECT_EQ(res.result().find(secret), std::string::npos) << c.what << ": " << res.result();
  }

  // A masked record sent back keeps the stored secret.
  api::UpdateRequest update;
  update.set_id(group_id);
  ASSERT_TRUE(groups->Get(as_project().get(), get_group, &res).ok());
  // At this point the record holds "******" where the secret belongs, as a page would send it back
  // after an edit.
  json shown = Result(res);
  shown["remark"] = "changed";
  update.set_data(shown.dump());
  ASSERT_TRUE(groups->Replace(as_project().get(), update, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  // Read with a service token, as a project token would see the mask whether or not the secret had
  // survived.
  ASSERT_TRUE(groups->Get(as_service().get(), get_group, &res).ok());
  EXPECT_EQ(Result(res)[group_value], secret) << res.result();
  // Shows that the replacement was really stored, so the secret was not kept merely because
  // nothing was written.
  EXPECT_EQ(Result(res)["remark"], "changed");
}

TEST_F(GrpcE2eTest, TokenCheckOfEveryCall) {
  auto groups = dataService::DataGroupService::NewStub(service_->channel);
  api::GetOrDeleteRequest get;
  // Has the 24 characters of a real id but need not exist, as the calls are refused before any
  // record is looked up.
  get.set_id("0123456789abcdef01234567");
  api::Response res;
  struct Case {
    const char* what;
    // This pointer makes a Case movable but not copyable, so the rows are added one by one; an
    // initializer list would have to copy them.
    std::unique_ptr<grpc::ClientContext> ctx;
    const char* message;  // empty: only the status is checked
  };
  std::vector<Case> cases;
  cases.push_back({"no authorization", Ctx("", "default"), kNoToken});
  cases.push_back({"project token of another project", Ctx(Token("other-project"), "default"), kMismatch});
  cases.push_back({"project token without a project", Ctx(Token("default"), ""), "元数据中无项目id信息"});
  cases.push_back({"unknown token type", Ctx(Token("default", "tenant"), "default"), "未知token类型"});
  // The text for an unreadable token is left open, and only the status is checked.
  cases.push_back({"not a token", Ctx("garbage", "default"), ""});
  {
    // Method and claims would be accepted; only the key differs, so the signature is what fails.
    ds::auth::TokenService other({"HS512", "another-signing-key", 3600, ""}, nullptr);
    cases.push_back({"signed with another key",
                     Ctx(other.Issue("u", "default", "project")->access_token, "default"), ""});
  }
  for (auto& c : cases) {
    auto st = groups->Get(c.ctx.get(), get, &res);
    // These refusals come as a gRPC error although the service has message catalogues, because
    // they happen before the provider.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.what;
    if (*c.message) {
      EXPECT_EQ(st.error_message(), c.message) << c.what;
    }
  }
}

// A service token belongs to no project itself; the project named in the call decides where its
// records are written.
TEST_F(GrpcE2eTest, SpmTokensAreExchangedForTheCallsProject) {
  const std::string project = "grpc-spm-" + ds::testing::UniqueSuffix();
  const std::string spm = Token("", "spm");
  auto groups = dataService::DataGroupService::NewStub(service_->channel);
  const std::string name = UniqueName("grpc-spm-group");
  api::CreateRequest create;
  create.set_data(json{{"name", name}, {"type", "http"}, {"setting", {{"baseUrl", "http://spm"}}}}.dump());
  api::Response res;
  ASSERT_TRUE(groups->Create(Ctx(spm, project).get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();

  // The record lives in the call's project: a project token of that project sees it, "default" does not.
  api::QueryRequest query;
  query.set_query(json{{"filter", {{"name", name}}}}.dump());
  ASSERT_TRUE(groups->Query(Ctx(Token(project), project).get(), query, &res).ok());
  EXPECT_EQ(Result(res).size(), 1u) << res.result() << res.detail();
  // The counter-check: the same query in another project finds nothing, so the record was not
  // stored for everyone.
  ASSERT_TRUE(groups->Query(Default().get(), query, &res).ok());
  EXPECT_EQ(Result(res).size(), 0u);

  // An spm caller without a project reaches the provider, which refuses the invocation.
  auto proxy = dataService::DataService::NewStub(service_->channel);
  dataService::Request req;
  req.set_key("any");
  req.set_data("{}");
  dataService::ProxyResponse pres;
  // With a project token a missing project ends the call with an error status; here the call goes
  // through and the reply carries the refusal.
  ASSERT_TRUE(proxy->Proxy(Ctx(spm, "").get(), req, &pres).ok());
  EXPECT_EQ(pres.code(), 160030003);
}

TEST_F(GrpcE2eTest, ErrorRepliesFollowTheCallsLanguage) {
  auto groups = dataService::DataGroupService::NewStub(service_->channel);
  api::QueryRequest bad;
  bad.set_query("{");
  api::Response res;
  struct Case {
    const char* lang;
    int code;
    const char* info;  // empty: the cause's text (the wrapped error carries no message of its own)
  } cases[] = {{"", 160010016, "查询参数解析错误"},
               {"zh", 160010016, "查询参数解析错误"},
               {"en", 160010016, "The query option cannot be parsed"},
               {"xx-unknown", 400, ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(groups->Query(Ctx(Token("default"), "default", c.lang).get(), bad, &res).ok());
    EXPECT_FALSE(res.status()) << c.lang;
    EXPECT_EQ(res.code(), c.code) << c.lang;
    EXPECT_FALSE(res.detail().empty()) << c.lang;
    // For the last row the expected info is the reply's own detail, so the parser's wording is not
    // fixed here.
    EXPECT_EQ(res.info(), *c.info ? std::string(c.info) : res.detail()) << c.lang;
  }
}

TEST_F(GrpcE2eTest, ApostrophesAndEscapedTextInResults) {
  auto groups = dataService::DataGroupService::NewStub(service_->channel);
  // A name with an apostrophe, and a description holding the six characters \u0027 as text.
  const std::string name = UniqueName("O'Brien");
  // The C++ literal holds one backslash. Writing it as JSON doubles that, and this is the form
  // that must not be mistaken for an escaped apostrophe.
  const std::string description = "literal \\u0027 text";
  api::CreateRequest create;
  create.set_data(
      json{{"name", name}, {"type", "http"}, {"remark", description}, {"setting", {{"baseUrl", "http://q"}}}}
          .dump());
  api::Response res;
  ASSERT_TRUE(groups->Create(Default().get(), create, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  api::GetOrDeleteRequest get;
  get.set_id(Result(res).value("id", ""));
  ASSERT_TRUE(groups->Get(Default().get(), get, &res).ok());
  ASSERT_TRUE(res.status());
  EXPECT_EQ(res.result().find("\\u0027s"), std::string::npos);
  // Replacing u0027 blindly would leave a backslash before an apostrophe, which is no valid JSON
  // escape, and parsing would throw here.
  json j = json::parse(res.result());  // still valid JSON
  EXPECT_EQ(j["name"], name);
  EXPECT_EQ(j["remark"], description);
}

TEST_F(GrpcE2eTest, PreviewServesLiveModeOnly) {
  // A SQL dataset over a SQLite source, made through the HTTP routes as the BI pages make it.
  const std::string group = SqliteGroup(UniqueName("preview-src"));
  // The HTTP route is sent the token after "Bearer ", while the gRPC metadata carries it alone.
  const ds::http::testing::HeaderList auth = {{"Authorization", "Bearer " + Token("default")},
                                              {"Content-Type", "application/json"}};
  auto made = ds::http::testing::Send(
      service_->http_port, "POST", "/ds/dataset/table", auth,
      json{{"name", UniqueName("preview-ds")},
           {"datasetType", "sql"},
           {"dataSourceId", group},
           {"syncMode", 1},
           {"config",
            {{"sql", "SELECT 'a' AS region, 2 AS amount UNION ALL SELECT 'a', 3 UNION ALL SELECT 'b', 4"}}}}
          .dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string dataset = made.Json()["id"];

  auto stub = dataService::DatasetViewService::NewStub(service_->channel);
  dataService::ViewPreviewReq req;
  req.set_datesetid(dataset);
  req.set_data(json{{"fields", json::array()}}.dump());
  api::Response res;
  // Any data would do here: the same request body is accepted further down once the mode is "live"
  // and the fields are filled.
  req.set_mode("saved");
  ASSERT_TRUE(stub->Preview(Default().get(), req, &res).ok());
  EXPECT_FALSE(res.status());
  EXPECT_EQ(res.code(), 123456789);

  req.set_mode("live");
  // The mode is valid now, so the code that follows is about the data.
  req.set_data("{broken");
  ASSERT_TRUE(stub->Preview(Default().get(), req, &res).ok());
  EXPECT_FALSE(res.status());
  EXPECT_EQ(res.code(), 160070007);

  // Grouped by region: two rows, counted, and no style in the answer.
  req.set_data(json{{"group", {"region"}},
                    {"fields", {{{"name", "amount"}, {"option", {{"aggregator", "SUM"}}}}}},
                    {"order", {{{"name", "region"}}}}}
                   .dump());
  ASSERT_TRUE(stub->Preview(Default().get(), req, &res).ok());
  ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
  EXPECT_TRUE(res.info().empty()) << res.info();
  EXPECT_EQ(res.count(), 2);
  const json preview = json::parse(res.result());
  // SQLite gives expression columns no type: the sums may come back as texts.
  auto number = [](const json& v) {
    return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
  };
  ASSERT_EQ(preview["data"].size(), 2u) << res.result();
  EXPECT_EQ(preview["data"][0][0], "a");
  EXPECT_EQ(number(preview["data"][0][1]), 5);
  EXPECT_EQ(preview["data"][1][0], "b");
  EXPECT_EQ(number(preview["data"][1][1]), 4);
  // The style may be missing or null; either counts as none.
  EXPECT_TRUE(!preview.contains("style") || preview["style"].is_null()) << res.result();

  req.set_datesetid("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(stub->Preview(Default().get(), req, &res).ok());
  EXPECT_FALSE(res.status()) << "an unknown dataset";

  api::Response none;
  // Like the invocation without a project, this is refused in the reply with the same code,
  // 160030003.
  ASSERT_TRUE(stub->Preview(Ctx(Token("", "spm"), "").get(), req, &none).ok());
  EXPECT_EQ(none.code(), 160030003) << "a call without a project";
}

TEST_F(GrpcE2eTest, HealthAndReflectionAnswer) {
  auto health = grpc::health::v1::Health::NewStub(service_->channel);
  grpc::health::v1::HealthCheckRequest hreq;
  grpc::health::v1::HealthCheckResponse hres;
  // Neither this context nor the one for reflection carries a token: both services answer without
  // one.
  grpc::ClientContext hctx;
  // The request names no service, which in the health protocol asks about the server as a whole.
  auto st = health->Check(&hctx, hreq, &hres);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(hres.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  auto reflection = grpc::reflection::v1alpha::ServerReflection::NewStub(service_->channel);
  grpc::ClientContext rctx;
  // A stream in both directions: each request written is followed by reading its one answer before
  // the next is sent.
  auto stream = reflection->ServerReflectionInfo(&rctx);
  grpc::reflection::v1alpha::ServerReflectionRequest rreq;
  rreq.set_list_services("*");
  ASSERT_TRUE(stream->Write(rreq));
  grpc::reflection::v1alpha::ServerReflectionResponse rres;
  ASSERT_TRUE(stream->Read(&rres));
  std::vector<std::string> names;
  for (const auto& s : rres.list_services_response().service()) names.push_back(s.name());
  for (const char* want :
       {"dataService.DataService", "dataService.DataGroupService", "dataService.DataInterfaceService",
        "dataService.DatasetViewService", "grpc.health.v1.Health"}) {
    // Looks for the expected names only, so further services on the server do not disturb the
    // test.
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // A tool describing a service gets its file (and through it api/api.proto).
  rreq.set_file_containing_symbol("dataService.DataGroupService");
  ASSERT_TRUE(stream->Write(rreq));
  ASSERT_TRUE(stream->Read(&rres));
  ASSERT_TRUE(rres.has_file_descriptor_response()) << rres.DebugString();
  EXPECT_GE(rres.file_descriptor_response().file_descriptor_proto_size(), 1);
  // Tells the server that no more requests follow, so it can end the stream. What is left is then
  // read until the end, because Finish reports the final status once the stream is drained.
  stream->WritesDone();
  while (stream->Read(&rres)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(GrpcE2eTest, RegistryEntryCarriesTheGrpcEndpoint) {
  ds::etcd::EtcdOptions o;
  o.endpoints = {ds::testing::EtcdEndpoint()};
  o.dial_timeout = std::chrono::seconds(5);
  auto client = ds::etcd::Client::Connect(o);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto kvs = (*client)->GetPrefix("/microservices/" + service_->name + "/");
  ASSERT_TRUE(kvs.ok()) << kvs.error().Text();
  // The configuration has no extra endpoints, so there is one entry and it must carry both URLs.
  ASSERT_EQ(kvs->size(), 1u);
  const json entry = json::parse((*kvs)[0].value);
  // Taken into a variable so that begin and end belong to the same object; two separate lookups on
  // temporaries would not.
  const json endpoints = entry["endpoints"];
  // The configured host is a concrete address, so it appears in the entry as it stands.
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(),
                      "grpc://127.0.0.1:" + std::to_string(service_->grpc_port)),
            endpoints.end())
      << entry.dump();
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(),
                      "http://127.0.0.1:" + std::to_string(service_->http_port)),
            endpoints.end())
      << entry.dump();
  (*client)->Close();
}

// A service of its own with one call per second and project.
TEST(GrpcRateLimitTest, SecondCallWithinTheSecondIsRefused) {
  Service service;
  const std::string key = "grpc-rate-signing-key-" + ds::testing::UniqueSuffix(24);
  std::string error;
  ASSERT_TRUE(service.Start(key, "  RateLimiter: {Enable: true, Count: 1, RedisDB: 0}\n", &error)) << error;
  // A new project name, so calls counted for other runs in the shared Redis do not use up the
  // single one allowed.
  const std::string project = "grpc-rate-" + ds::testing::UniqueSuffix();
  // Signs with the key of this service, not with the one the fixture uses.
  ds::auth::TokenService ts({"HS512", key, 3600, ""}, nullptr);
  const std::string token = ts.Issue("u", project, "project")->access_token;
  auto groups = dataService::DataGroupService::NewStub(service.channel);
  api::QueryRequest query;
  api::Response res;
  grpc::Status first, second;
  {
    // Both contexts are prepared before the first call, so that the two calls follow each other
    // closely enough to fall within the limit's second.
    grpc::ClientContext c1, c2;
    for (auto* c : {&c1, &c2}) {
      c->AddMetadata("authorization", token);
      c->AddMetadata("x-request-project", project);
    }
    first = groups->Query(&c1, query, &res);
    second = groups->Query(&c2, query, &res);
  }
  EXPECT_TRUE(first.ok()) << first.error_message();
  // The limit answers with a gRPC error, as the token check does, so the second reply carries
  // nothing to look at.
  EXPECT_EQ(second.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(second.error_message(), "请求过于频繁");
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
