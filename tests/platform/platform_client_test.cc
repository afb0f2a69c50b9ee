// The gRPC platform client against tools/platform-stub registered in the local etcd.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/grpc_platform_client.h"
#include "platform/platform_stub_process.h"
#include "support/test_env.h"

namespace ds::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the gRPC platform client against a stub process and checks answers, token handling and
// error texts. Each test seeds a stub, finds it through etcd by the unique names in Options, and
// calls the client; log entries are then read back from the stub, whose tokenSeq tells which
// access token a call carried. The key pairs in Options must match the credentials seeded here,
// and the failure cases work by breaking one option or argument at a time.
json Seed(int token_ttl = 3600) {
  json seed = json::parse(R"({
    "credentials": [
      {"type": "tenant", "ak": "t-ak", "sk": "t-sk"},
      {"type": "project", "ak": "p-ak", "sk": "p-sk", "project": "demo"}
    ],
    "projects": [
      {"id": "default", "name": "默认", "settings": [{"language": "zh"}],
       "tables": {"device": {"id": "device", "schema": {"properties": {"name": {"key": "name", "title": "名称"}}}}},
       "records": {"department": {"d1": {"id": "d1", "name": "研发部"}}},
       "variables": {"site": {"value": "上海"}}},
      {"id": "demo", "name": "Demo", "settings": [{"language": "en"}]},
      {"id": "old", "name": "Old", "available": false}
    ]})");
  seed["tokenTtl"] = token_ttl;
  return seed;
}

// Yields null after recording a failure when etcd can't be reached, so the calling test goes on
// and fails at its own checks.
std::shared_ptr<etcd::Client> Etcd() {
  etcd::EtcdOptions o;
  o.endpoints = {testing::EtcdEndpoint()};
  o.dial_timeout = 5s;
  auto c = etcd::Client::Connect(o);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

PlatformOptions Options(const testing::PlatformStubProcess& stub, std::string type = "tenant") {
  PlatformOptions o;
  o.services = stub.Services();
  o.type = std::move(type);
  // Compares o.type rather than the parameter, which was moved from on the line before.
  o.ak = o.type == "project" ? "p-ak" : "t-ak";
  o.sk = o.type == "project" ? "p-sk" : "t-sk";
  o.project_id = "demo";
  o.timeout_seconds = 10;
  return o;
}

// Keeps the order of the array, so comparing the result checks order as well as content. An entry
// without an id becomes an empty string instead of throwing.
std::vector<std::string> Ids(const json& arr) {
  std::vector<std::string> out;
  for (const auto& p : arr) out.push_back(p.value("id", ""));
  return out;
}

// The parameter is the credential type handed to Options, so the same body runs once with the
// tenant pair and once with the project pair.
class PlatformClientTest : public ::testing::TestWithParam<std::string> {};

// Every operation, with either kind of access token.
TEST_P(PlatformClientTest, OperationsAnswerFromThePlatform) {
  testing::PlatformStubProcess stub(Seed());
  ASSERT_TRUE(stub.ok()) << stub.error();
  GrpcPlatformClient client(Etcd(), Options(stub, GetParam()));

  auto projects = client.QueryProject();
  ASSERT_TRUE(projects.ok()) << projects.error().Text();
  // The project seeded with available=false belongs in this full list but must be missing from the
  // available one below.
  EXPECT_EQ(Ids(*projects), (std::vector<std::string>{"default", "demo", "old"}));
  auto available = client.QueryProjectAvailable();
  ASSERT_TRUE(available.ok());
  EXPECT_EQ(Ids(*available), (std::vector<std::string>{"default", "demo"}));

  auto zh = client.QuerySetting("");  // no project means "default"
  ASSERT_TRUE(zh.ok()) << zh.error().Text();
  EXPECT_EQ((*zh)[0]["language"], "zh");
  auto en = client.QuerySetting("demo");
  ASSERT_TRUE(en.ok());
  EXPECT_EQ((*en)[0]["language"], "en");

  auto schema = client.GetTableSchema("default", "device");
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  EXPECT_EQ((*schema)["schema"]["properties"]["name"]["title"], "名称");

  auto record = client.GetRecord("default", "department", "d1");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["name"], "研发部");
  // The name \"table\" reaches the seed's tables section: records holds only department, yet the
  // device definition comes back.
  auto table = client.GetRecord("default", "table", "device");
  ASSERT_TRUE(table.ok());
  EXPECT_EQ((*table)["id"], "device");
  auto var = client.GetSystemVariable("default", "site");
  ASSERT_TRUE(var.ok());
  EXPECT_EQ((*var)["value"], "上海");

  // An empty project is written to \"default\" here too, as the first log entry shows.
  ASSERT_TRUE(client.CreateLog("", json{{"key", "DG_CREATE_LOG"}, {"msg", "创建分组"}}).ok());
  ASSERT_TRUE(client.CreateLog("demo", json{{"key", "DG_DELETE_LOG"}}).ok());
  auto logs = stub.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["project"], "default");
  EXPECT_EQ(logs[0]["entry"]["msg"], "创建分组");
  EXPECT_EQ(logs[1]["project"], "demo");
  EXPECT_EQ(logs[1]["entry"]["key"], "DG_DELETE_LOG");
  // One token served every call.
  EXPECT_EQ(logs[0]["tokenSeq"], 1);
  EXPECT_EQ(logs[1]["tokenSeq"], 1);
}

INSTANTIATE_TEST_SUITE_P(TokenKinds, PlatformClientTest, ::testing::Values("tenant", "project"));

// With a token lifetime of 2 seconds, four threads race on a client that has no token yet and must
// all end up with token 1. After a pause of 2.5 seconds the fifth call must carry token 2. The
// four entries are identical, so their order in the log doesn't matter.
TEST(PlatformClient, TokenIsReusedUntilItExpiresAndSharedAcrossThreads) {
  testing::PlatformStubProcess stub(Seed(/*token_ttl=*/2));
  ASSERT_TRUE(stub.ok()) << stub.error();
  GrpcPlatformClient client(Etcd(), Options(stub));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(client.CreateLog("default", json{{"n", 1}}).ok()); });
  }
  // Joined before the pause, so the four concurrent entries come first in the log and index 4 is
  // the late one.
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(2500ms);  // let the first token expire
  ASSERT_TRUE(client.CreateLog("default", json{{"n", 2}}).ok());
  auto logs = stub.Logs();
  ASSERT_EQ(logs.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(logs[i]["tokenSeq"], 1) << "concurrent first calls share one token";
  EXPECT_EQ(logs[4]["tokenSeq"], 2) << "an expired token is replaced";
}

TEST(PlatformClient, FailureTexts) {
  testing::PlatformStubProcess stub(Seed());
  ASSERT_TRUE(stub.ok()) << stub.error();
  auto etcd = Etcd();

  struct Case {
    const char* name;
    PlatformOptions options;
    // Reduces calls with different result types to a Status, so that one table can hold them.
    std::function<Status(GrpcPlatformClient&)> call;
    std::string text;     // the error's text (the cause when there is one)
    int code;             // business code
    std::string message;  // message of the response error
  };
  auto base = Options(stub);
  auto unknown_type = base;
  // Neither of the two seeded credential types, so the case must fail with 400 and not with the
  // 401 of a refused key pair.
  unknown_type.type = "user";
  auto bad_tenant = base;
  bad_tenant.sk = "wrong";
  auto bad_project = Options(stub, "project");
  bad_project.project_id = "default";  // the key pair belongs to "demo"
  auto missing = base;
  // The unique suffix keeps the project name from matching a service that another run has
  // registered.
  missing.services = {{"project", "nowhere-" + testing::UniqueSuffix()}, {"core", "nowhere"}};
  auto filtered = base;
  filtered.metadata = {{"zone", "mars"}};

  // Drops the value of a Result and keeps its error. CreateLog returns a Status already and is
  // used without it.
  auto status = [](auto r) -> Status {
    if (r.ok()) return Ok();
    return r.error();
  };
  // Text and message can differ for one failure: for the missing table the text carries the
  // detail, \"tables nope not found\", while the message is \"数据不存在\".
  std::vector<Case> cases = {
      {"unknown token kind", unknown_type, [&](auto& c) { return status(c.QueryProject()); },
       "未知ak、sk类型", 400, "未知ak、sk类型"},
      {"tenant key refused: project service keeps code and detail", bad_tenant,
       [&](auto& c) { return status(c.QueryProject()); }, "响应不成功, unknown access key pair for tenant",
       401, "响应不成功, unknown access key pair for tenant"},
      {"project key refused: core service gives info as message", bad_project,
       [&](auto& c) { return status(c.QuerySetting("default")); },
       "响应不成功, unknown access key pair for project", 401, "ak、sk错误"},
      {"core status false", base, [&](auto& c) { return status(c.GetTableSchema("default", "nope")); },
       "响应不成功, tables nope not found", 404, "数据不存在"},
      {"unknown project", base, [&](auto& c) { return status(c.QuerySetting("ghost")); },
       "响应不成功, project ghost not found", 404, "项目不存在"},
      {"table id missing", base, [&](auto& c) { return status(c.GetTableSchema("default", "")); }, "id为空",
       400, "id为空"},
      {"log entry missing", base, [&](auto& c) { return c.CreateLog("default", json()); }, "插入数据为空",
       400, "插入数据为空"},
      {"log entry not encodable", base,
       [&](auto& c) {
         // These bytes are not valid UTF-8. nlohmann::json stores them without complaint and
         // rejects them when the value is dumped, so the entry can be built but not encoded.
         return c.CreateLog("default", json{{"k", "\xff\xfe"}});
       },
       "marshal 插入数据为空", 400, "marshal 插入数据为空"},
  };
  for (auto& c : cases) {
    // A new client for each row, because the options are given at construction; the etcd
    // connection is shared by them all.
    GrpcPlatformClient client(etcd, c.options);
    auto st = c.call(client);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    ASSERT_TRUE(st.error().IsResponse()) << c.name;
    // The response status is 400 in each row, while the business code below varies between 400,
    // 401 and 404.
    EXPECT_EQ(st.error().AsResponse()->status_code, 400) << c.name;
    EXPECT_EQ(st.error().Code(), c.code) << c.name;
    EXPECT_EQ(st.error().AsResponse()->message, c.message) << c.name;
  }

  // Services that are not registered, or whose instances lack the wanted metadata, are unreachable.
  for (const auto& o : {missing, filtered}) {
    GrpcPlatformClient client(etcd, o);
    auto r = client.QueryProject();
    ASSERT_FALSE(r.ok());
    // rfind(prefix, 0) == 0 is a starts-with test; only the fixed beginning of the text is
    // compared.
    EXPECT_EQ(r.error().Text().rfind("获取客户端错误,", 0), 0u) << r.error().Text();
  }
}

TEST(PlatformClient, PlatformGoneAwayAndClosedClient) {
  testing::PlatformStubProcess stub(Seed());
  ASSERT_TRUE(stub.ok()) << stub.error();
  GrpcPlatformClient client(Etcd(), Options(stub));
  // This call must succeed before the stub stops, so that the client already holds a connection
  // when the service goes away.
  ASSERT_TRUE(client.QuerySetting("default").ok());
  stub.Stop();  // deregisters and stops serving
  auto failed = client.QuerySetting("default");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("请求错误, ", 0), 0u) << failed.error().Text();
  // The order of the two failures matters: the first call fails on the connection it still had,
  // the second fails while looking the service up again.
  auto gone = client.QuerySetting("default");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text().rfind("获取客户端错误,", 0), 0u)
      << "looked up again: " << gone.error().Text();

  client.Close();
  auto closed = client.QueryProject();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text().rfind("获取客户端错误,", 0), 0u) << closed.error().Text();
}

TEST(PlatformClient, InjectedFailureOfTheLogService) {
  auto seed = Seed();
  seed["failures"] = {
      {"LogService.Create", {{"code", 500100}, {"info", "日志服务不可用"}, {"detail", "disk full"}}}};
  testing::PlatformStubProcess stub(seed);
  ASSERT_TRUE(stub.ok()) << stub.error();
  GrpcPlatformClient client(Etcd(), Options(stub));
  auto st = client.CreateLog("default", json{{"k", 1}});
  ASSERT_FALSE(st.ok());
  // The seeded failure is split over the error: code becomes the business code, info the message,
  // and detail follows the fixed prefix in the text.
  EXPECT_EQ(st.error().Code(), 500100);
  EXPECT_EQ(st.error().AsResponse()->message, "日志服务不可用");
  EXPECT_EQ(st.error().Text(), "响应不成功, disk full");
  EXPECT_TRUE(stub.Logs().empty());
}

}  // namespace
}  // namespace ds::platform
