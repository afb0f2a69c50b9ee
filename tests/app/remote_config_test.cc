// The configuration's remote pass against the local etcd: precedence environment > file > etcd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/etcd_settings.h"
#include "etcd/client.h"
#include "support/test_env.h"

namespace ds::app {
namespace {

TEST(RemoteConfigTest, EtcdDocumentsSitBelowFileAndEnvironment) {
  // A unique prefix keeps concurrent runs against the same etcd from reading each other's
  // documents.
  const std::string prefix = "/ds-test/config-" + testing::UniqueSuffix() + "/";
  config::EtcdSettings es;
  es.Endpoints = {testing::EtcdEndpoint()};
  es.DialTimeout = 5;
  auto client = etcd::Client::Connect(ToEtcdOptions(es));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ASSERT_TRUE((*client)
                  ->Put(prefix + "base.yaml",
                        "CacheSec: 9\nTS2Date: true\nApp: {ServerName: from-etcd, Log: {Level: 3}}\n")
                  .ok());
  ASSERT_TRUE(
      (*client)->Put(prefix + "more.json", R"({"App": {"Swagger": "true", "RunMode": "test"}})").ok());

  auto file = std::filesystem::temp_directory_path() / ("ds-remote-" + testing::UniqueSuffix() + ".yaml");
  // EtcdConfig points at the prefix just filled. CacheSec and ServerName stand in both places, so
  // the file has to win, while TS2Date, Swagger and RunMode are left to etcd.
  std::ofstream(file) << "CacheSec: 5\nApp:\n  ServerName: from-file\n  EtcdConfig: " << prefix
                      << "\n  Etcd: {Endpoints: [" << testing::EtcdEndpoint() << "], DialTimeout: 5}\n";
  // A named, mutable string, because envp takes char* and the pointer has to stay valid during
  // Load. The upper-case name still has to reach App.Log.Level, giving 5 where etcd says 3.
  std::string level = "APP.LOG.LEVEL=5";
  char* envp[] = {level.data(), nullptr};
  auto cfg = config::Load({file.string(), envp, EtcdRemoteFetch()});
  // File and etcd keys are removed before the first assertion on the result, so a failed load
  // leaves nothing behind.
  std::filesystem::remove(file);
  (void)(*client)->Delete(prefix, true);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->CacheSec, 5);  // file over etcd
  EXPECT_EQ(cfg->App.ServerName, "from-file");
  EXPECT_EQ(cfg->App.Log.Level, 5);  // environment over both
  EXPECT_TRUE(cfg->TS2Date);         // only in etcd
  EXPECT_TRUE(cfg->App.Swagger);
  EXPECT_EQ(cfg->App.RunMode, "test");
}

TEST(RemoteConfigTest, UnreachableEtcdNamesTheStep) {
  auto file = std::filesystem::temp_directory_path() / ("ds-remote-" + testing::UniqueSuffix() + ".yaml");
  // Nothing normally listens on loopback port 1, and the one-second timeout keeps the failure
  // quick.
  std::ofstream(file) << "App:\n  EtcdConfig: /x\n  Etcd: {Endpoints: [127.0.0.1:1], DialTimeout: 1}\n";
  char* envp[] = {nullptr};
  auto cfg = config::Load({file.string(), envp, EtcdRemoteFetch()});
  std::filesystem::remove(file);
  ASSERT_FALSE(cfg.ok());
  // rfind with position 0 tries only the start of the text, so this is a prefix test.
  EXPECT_EQ(cfg.error().Text().rfind("读配置,etcd连接创建错误:", 0), 0u) << cfg.error().Text();
}

}  // namespace
}  // namespace ds::app
