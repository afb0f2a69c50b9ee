// The real data-service for one test suite: the platform stand-in, a configuration written to a
// temporary folder (SQLite metadata by default), the binary started on a free port and awaited until
// its data sources are loaded. Tokens are signed with the suite's own key.
//   ds::testing::ServiceProcess svc({.name = "invoke", .app = "  Invoke: {MaxRows: 50}\n"});
//   ASSERT_TRUE(svc.ok()) << svc.error();
//   Send(svc.port(), "GET", "/ds/group", {{"Authorization", "Bearer " + svc.Token()}});
// The destructor stops the service (SIGTERM) and the stand-in and removes the folder; Stop() does the
// first part early and returns the exit status. Needs the data-service and platform-stub targets.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/token_service.h"
#include "platform/platform_stub_process.h"
#include "support/process.h"
#include "support/test_env.h"

namespace ds::testing {

struct ServiceOptions {
  std::string name;              // names the folder and the registered server
  std::string redis_addr;        // empty: the shared test Redis
  std::string etcd_endpoint;     // empty: the shared test etcd
  std::string database;          // App.Database as a YAML flow mapping; empty: SQLite meta.db
  std::string redis_prefix;      // App.JWTAuth.RedisPrefix; empty: the default
  std::string app;               // further lines under "App:", indented by two; "$DIR": the folder
  std::vector<std::string> env;  // further environment entries ("App.X=value")
  std::string ready = "数据库连接加载完毕";  // the output line that says the service serves
  // Local upstreams (test servers, the platform stand-in) live on loopback, which the egress policy
  // refuses by default: most suites allow it; suites about the policy itself do not.
  bool allow_loopback_egress = true;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions o) : options_(std::move(o)) {
    const std::string suffix = UniqueSuffix();
    dir_ = std::filesystem::temp_directory_path() / ("ds-" + options_.name + "-" + suffix);
    std::filesystem::create_directories(dir_);
    key_ = options_.name + "-signing-key-" + UniqueSuffix(24);
    std::ifstream seed_file(std::string(DS_SOURCE_DIR) + "/tools/platform_seed.json");
    stub_ = std::make_unique<PlatformStubProcess>(nlohmann::json::parse(seed_file), options_.etcd_endpoint);
    if (!stub_->ok()) {
      error_ = "platform stand-in: " + stub_->error();
      return;
    }
    port_ = FreePort();
    std::string services;
    for (const auto& [role, name] : stub_->Services()) services += role + ": " + name + ", ";
    const std::string database = options_.database.empty()
                                     ? "{DBType: sqlite3, Sqlite3: {Path: " + MetaPath() + "}}"
                                     : options_.database;
    std::string jwt = "{SigningMethod: HS512";
    if (!options_.redis_prefix.empty()) jwt += ", RedisPrefix: '" + options_.redis_prefix + "'";
    jwt += "}";
    const std::string config = "App:\n  ServerName: ds-" + options_.name + "-" + suffix +
                               "\n  LocaleDir: " + DS_SOURCE_DIR + "/locales\n  Etcd: {Endpoints: [" +
                               (options_.etcd_endpoint.empty() ? EtcdEndpoint() : options_.etcd_endpoint) +
                               "], DialTimeout: 5}\n  Redis: {Addrs: [" +
                               (options_.redis_addr.empty() ? RedisAddr() : options_.redis_addr) +
                               "]}\n  Log: {Level: 4}\n" + "  Database: " + database + "\n  JWTAuth: " + jwt +
                               "\n" + "  Server: {HTTP: {Host: 127.0.0.1, Port: " + std::to_string(port_) +
                               "}}\n" + "  API: {Type: tenant, Services: {" + services + "}}\n" +
                               WithDir(options_.app);
    config_ = (dir_ / "c.yaml").string();
    std::ofstream(config_) << config;
    std::vector<std::string> env{"App.JWTAuth.SigningKey=" + key_, "App.API.AK=local-tenant-ak",
                                 "App.API.SK=local-tenant-sk"};
    if (options_.allow_loopback_egress) env.push_back("App.Invoke.Egress.Allow=127.0.0.0/8");
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    process_ = std::make_unique<Process>(config_, std::move(env), dir_);
    if (!process_->WaitForOutput(options_.ready)) error_ = "service did not start:\n" + Output();
  }
  ~ServiceProcess() {
    Stop();
    stub_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& key() const { return key_; }
  std::string MetaPath() const { return (dir_ / "meta.db").string(); }
  Process& process() { return *process_; }
  PlatformStubProcess& stub() { return *stub_; }
  std::string Output() const { return process_ ? process_->Out() + process_->Err() : std::string(); }

  // A project token for `project`, signed with the service's key.
  std::string Token(const std::string& project = "default", const std::string& user = "u-test") const {
    ds::auth::TokenService ts({"HS512", key_, 3600, ""}, nullptr);
    auto t = ts.Issue(user, project, "project");
    return t.ok() ? t->access_token : std::string();
  }

  // SIGTERM and the exit status (0 for a clean stop); -2 when already stopped.
  int Stop() {
    if (!process_ || stopped_) return -2;
    stopped_ = true;
    process_->Signal(SIGTERM);
    return process_->Wait();
  }

 private:
  std::string WithDir(std::string text) const {
    for (size_t at; (at = text.find("$DIR")) != std::string::npos;) text.replace(at, 4, dir_.string());
    return text;
  }

  ServiceOptions options_;
  std::filesystem::path dir_;
  std::string key_, config_, error_;
  int port_ = 0;
  bool stopped_ = false;
  std::unique_ptr<PlatformStubProcess> stub_;
  std::unique_ptr<Process> process_;
};

}  // namespace ds::testing
