// Runs the real data-service binary: exit statuses for bad configurations, signals, printed config.
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::testing::Process;
using ds::testing::ReadAll;

// Each test works in a directory of its own, which holds its configuration files and the SQLite
// file, so no state passes from one test to the next.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ds-proc-" + ds::testing::UniqueSuffix());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A working configuration against the local servers, with `extra` YAML appended under App.
  std::string Config(const std::string& name, const std::string& app_extra = "",
                     const std::string& top = "") {
    // `app_extra` continues the App mapping, so its lines need a two-space indent, while `top`
    // goes in front of App as top-level YAML. Port 0 lets the system pick free ports, so parallel
    // runs don't collide. The default JWTAuth line is left out as soon as `app_extra` contains
    // that word, so a test can set its own key or none.
    std::string text =
        top + "App:\n  ServerName: ds-proc-test\n  LocaleDir: " + std::string(DS_SOURCE_DIR) +
        "/locales\n  Etcd: {Endpoints: [" + ds::testing::EtcdEndpoint() + "], DialTimeout: 5}\n" +
        "  Redis: {Addrs: [" + ds::testing::RedisAddr() + "]}\n" + "  Log: {Level: 4, Format: json}\n" +
        "  Database: {DBType: sqlite3, Sqlite3: {Path: " + (dir_ / "meta.db").string() + "}}\n" +
        "  Server: {HTTP: {Host: 127.0.0.1, Port: 0}, GRPC: {Host: 127.0.0.1, Port: 0}}\n" +
        (app_extra.find("JWTAuth") == std::string::npos ? "  JWTAuth: {SigningKey: " + kKey + "}\n" : "") +
        app_extra;
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a process is given its path.
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path dir_;
  // 41 bytes, above the minimum of 32 that the nokey.yaml row expects in its message.
  const std::string kKey = "process-test-signing-key-0123456789abcdef";
};

TEST_F(ProcessTest, BadConfigurationsExitWithStatusOneAndTheirText) {
  // `env` holds NAME=value entries, and `want_err` needs to appear somewhere in the error output,
  // not match all of it.
  struct Row {
    std::string config;
    std::vector<std::string> env;
    std::string want_err;
  };
  // The unclosed bracket makes this invalid YAML. The TOML file below is well formed, so only its
  // extension can get it refused, and missing.yaml is never created.
  std::ofstream(dir_ / "bad.yaml") << "App: [1, 2\n";
  std::ofstream(dir_ / "c.toml") << "a = 1\n";
  const Row rows[] = {
      {(dir_ / "missing.yaml").string(), {}, "load本地配置错误:open "},
      {(dir_ / "bad.yaml").string(), {}, "load本地配置错误:"},
      {(dir_ / "c.toml").string(), {}, "load本地配置错误:unsupported configuration file extension"},
      {Config("aes.yaml", "  Redis: {Addrs: [" + ds::testing::RedisAddr() + "], Password: \"AES(!!)\"}\n"),
       {"DS_CONFIG_KEY=0123456789abcdef0123456789abcdef"},
       "解析密码错误,"},
      {Config("mode.yaml", "  RunMode: Debug\n"), {}, "accepted modes: debug, release, test"},
      {Config("key.yaml", "  JWTAuth: {SigningKey: short-key}\n"),
       {},
       "App.JWTAuth.SigningKey is 9 bytes long"},
      {Config("nokey.yaml", "  RunMode: release\n  JWTAuth: {SigningMethod: HS256}\n"), {}, "at least 32"},
      {Config("cors.yaml", "  CORS: {Enable: true, AllowOrigins: ['*'], AllowCredentials: true}\n"),
       {},
       "AllowCredentials with AllowOrigins"},
  };
  // EXPECT rather than ASSERT, so one failing row doesn't hide the results of the rows after it.
  for (const auto& r : rows) {
    Process p(r.config, r.env, dir_);
    EXPECT_EQ(p.Wait(), 1) << r.config;
    EXPECT_NE(p.Err().find(r.want_err), std::string::npos) << r.config << ": " << p.Err();
  }
}

// The two dialect lines open the standard output of every run, whatever happens next.
TEST_F(ProcessTest, DialectLinesComeFirst) {
  const std::string kLines = "mariadb dialect registered\nmysql8cte dialect registered\n";
  const std::string bin = std::string(DS_BINARY_DIR) + "/bin/data-service";
  // The last run names a configuration that doesn't exist. Exit statuses are ignored here, as only
  // the start of the standard output matters.
  for (const char* args : {" --version", " --help", " -c /nonexistent/ds-config.yaml"}) {
    std::string out;
    FILE* f = popen((bin + args + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
    // With shorter output substr returns what there is, so the comparison fails and prints it
    // instead of throwing.
    EXPECT_EQ(out.substr(0, kLines.size()), kLines) << args << ": " << out;
  }
}

TEST_F(ProcessTest, EmptyServerNameStopsStartUp) {
  std::string cfg = Config("noname.yaml");
  std::string text = ReadAll(cfg);
  // 24 is the length of "ServerName: ds-proc-test", 12 for the key with its space and 12 for the
  // name. If Config changes that text, find returns npos and replace throws.
  text.replace(text.find("ServerName: ds-proc-test"), 24, "ServerName: \"\"");
  std::ofstream(cfg) << text;
  Process p(cfg, {}, dir_);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Out().find("服务名为空"), std::string::npos) << p.Out();
}

TEST_F(ProcessTest, HangUpIsIgnoredAndTerminateShutsDown) {
  Process p(
      Config("ok.yaml", "  PrintConfig: true\n  JWTAuth: {SigningKey: very-secret-key-0123456789abcdefgh}\n"),
      {}, dir_);
  // Signals are sent only after this line appears: a SIGHUP that arrives before a handler is
  // installed ends a process by default.
  ASSERT_TRUE(p.WaitForOutput("服务启动，运行模式：debug，版本号：v4.6.1")) << p.Out() << p.Err();
  EXPECT_EQ(p.Out().find("very-secret-key"), std::string::npos) << "the printed configuration shows a secret";
  EXPECT_NE(p.Out().find("\"SigningKey\": \"******\""), std::string::npos);
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForOutput("接收到信号[hangup]"));
  // -1 is the result for a process still running after the one-second wait.
  EXPECT_EQ(p.Wait(std::chrono::seconds(1)), -1) << "hang-up must not stop the service";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Out();
  // Compares positions in the output: the signal has to be logged before the farewell line.
  auto term = out.find("接收到信号[terminated]");
  auto bye = out.find("服务退出");
  ASSERT_NE(term, std::string::npos);
  ASSERT_NE(bye, std::string::npos);
  EXPECT_LT(term, bye);
  // JSON records: one object per line with time, level, msg first.
  EXPECT_NE(out.find("{\"time\":"), std::string::npos);
  EXPECT_NE(out.find("\"level\":\"INFO\",\"msg\":\"服务退出\""), std::string::npos) << out;
}

}  // namespace
