// The operation log against tools/platform-stub through the gRPC platform client.
#include <gtest/gtest.h>

#include "etcd/client.h"
#include "i18n/messages_setup.h"
#include "oplog/operation_logger.h"
#include "platform/grpc_platform_client.h"
#include "platform/platform_stub_process.h"
#include "platform/setting_i18n.h"

namespace ds::oplog {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks that operations fired at an OperationLogger reach the platform's log service as finished
// texts, and that a failing log service stays hidden from the code that fires them. Each test
// starts its own stub from a JSON seed, builds a client on the stub's registry names and waits for
// the logger to go idle before it reads the entries back. The two seeded projects differ in
// language, so one message key must give two different texts.
json Seed() {
  return json::parse(R"({
    "tokenTtl": 3600,
    "credentials": [{"type": "tenant", "ak": "t-ak", "sk": "t-sk"}],
    "projects": [
      {"id": "default", "name": "默认项目", "settings": [{"language": "zh"}]},
      {"id": "demo", "name": "Demo", "settings": [{"language": "en"}]}
    ]})");
}

// The key pair and type must match the seeded credential. A failed etcd connection is only
// recorded by EXPECT_TRUE; a client is still returned, built on a null etcd pointer.
std::shared_ptr<platform::GrpcPlatformClient> Client(const ds::testing::PlatformStubProcess& stub) {
  etcd::EtcdOptions eo;
  eo.endpoints = {ds::testing::EtcdEndpoint()};
  eo.dial_timeout = 5s;
  auto etcd = etcd::Client::Connect(eo);
  EXPECT_TRUE(etcd.ok());
  platform::PlatformOptions o;
  o.services = stub.Services();
  o.type = "tenant";
  o.ak = "t-ak";
  o.sk = "t-sk";
  o.timeout_seconds = 10;
  return std::make_shared<platform::GrpcPlatformClient>(etcd.ok() ? *etcd : nullptr, o);
}

// Describes a web request with no request type, the combination that gets logged. Tests change one
// thing at a time to get traces that must leave no entry.
OperationTrace Trace(std::string project, std::string request_type = "") {
  OperationTrace t;
  t.project = std::move(project);
  t.remote_addr = "10.1.2.3";
  t.user = "u1";
  t.from_web = true;
  t.request_type = std::move(request_type);
  return t;
}

TEST(OperationLogOnPlatform, EntriesArriveInTheProjectLanguageAfterARefresherPass) {
  ds::testing::PlatformStubProcess stub(Seed());
  ASSERT_TRUE(stub.ok()) << stub.error();
  auto client = Client(stub);
  auto setup = i18n::StartMessages(std::string(DS_SOURCE_DIR) + "/locales",
                                   std::make_shared<const platform::SettingI18n>(client), {1h, 10s});
  ASSERT_TRUE(setup.ok()) << setup.error().Text();
  setup->refresher->Stop();  // the background pass may not have begun; run one here
  ASSERT_TRUE(setup->refresher->RunPass().ok());
  ASSERT_EQ(setup->i18n->LanguageOf("demo"), "en");

  OperationLogger logger(client, setup->i18n);
  // The list alternates names and values: key=k1 and name=设备列表 fill the diff text checked below.
  logger.FireLog("数据接口增加", "IF_CREATE_LOG", {"key", "k1", "name", "设备列表"}, Trace("demo"));
  logger.FireLog("数据接口增加", "IF_CREATE_LOG", {"key", "k2", "name", "设备列表"}, Trace("default"));
  // From here on come the two calls that must not be logged, one by request type and one by its
  // gRPC origin, so four calls leave two entries.
  logger.FireLog("数据接口增加", "IF_CREATE_LOG", {"key", "k3"}, Trace("demo", "service"));
  OperationTrace grpc = Trace("demo");
  grpc.from_web = false;
  grpc.from_grpc = true;
  logger.FireLog("数据接口增加", "IF_CREATE_LOG", {"key", "k4"}, grpc);
  logger.WaitIdle();

  auto logs = stub.Logs();
  ASSERT_EQ(logs.size(), 2u) << "service calls and gRPC traces write none";
  std::map<std::string, json> by_project;
  // Keyed by project so the checks don't depend on which entry arrived first; with one entry per
  // project nothing is overwritten.
  for (const auto& l : logs) by_project[l["project"].get<std::string>()] = l["entry"];
  EXPECT_EQ(by_project["demo"]["diff"], "Created data interface \"设备列表\" with key k1");
  EXPECT_EQ(by_project["demo"]["message"], "Data interface created");
  EXPECT_EQ(by_project["demo"]["remoteAddr"], "10.1.2.3");
  EXPECT_EQ(by_project["demo"]["user"]["old_password"], "");
  EXPECT_EQ(by_project["default"]["diff"], "新增数据接口「设备列表」，标识：k2");
  client->Close();
}

TEST(OperationLogOnPlatform, FailingLogServiceDoesNotReachTheCaller) {
  json seed = Seed();
  seed["failures"] = {
      {"LogService.Create", {{"code", 500100}, {"info", "日志服务不可用"}, {"detail", "disk full"}}}};
  ds::testing::PlatformStubProcess stub(seed);
  ASSERT_TRUE(stub.ok()) << stub.error();
  auto client = Client(stub);
  // An empty message set is enough, since this test looks at no text.
  auto i18n = std::make_shared<i18n::I18n>(std::make_shared<const i18n::Messages>());
  OperationLogger logger(client, i18n);
  logger.FireLog("数据视图删除", "DV_DELETE_LOG", {"id", "v1"}, Trace("default"));
  logger.WaitIdle();
  EXPECT_TRUE(stub.Logs().empty());
  // The logger keeps working for later entries.
  logger.FireLog("数据视图删除", "DV_DELETE_LOG", {"id", "v2"}, Trace("default"));
  // Stopped before the client is closed, because the logger sends through that client.
  logger.Stop();
  client->Close();
}

}  // namespace
}  // namespace ds::oplog
