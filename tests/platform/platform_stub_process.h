// Runs tools/platform-stub for one test: writes the seed to a temporary file, starts the stub under
// unique registry names, waits until it is registered and reads back the log entries it received.
//   ds::testing::PlatformStubProcess stub(seed);
//   ASSERT_TRUE(stub.ok()) << stub.error();
//   options.services = stub.Services();   // PlatformOptions of the client under test
//   auto entries = stub.Logs();           // [{"time","project","tokenSeq","entry"}, ...]
// The destructor stops the stub (which deregisters) and removes its files. Needs DS_BINARY_DIR and
// the platform-stub target built (add_dependencies(<test> platform-stub)).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace ds::testing {

class PlatformStubProcess {
 public:
  // `etcd`: the registry the stub registers in; empty: the shared test etcd.
  explicit PlatformStubProcess(const nlohmann::json& seed, const std::string& etcd_endpoint = {}) {
    const std::string suffix = UniqueSuffix();
    project_name_ = "stub-project-" + suffix;
    core_name_ = "stub-core-" + suffix;
    auto dir = std::filesystem::temp_directory_path();
    seed_file_ = (dir / ("ds-stub-seed-" + suffix + ".json")).string();
    log_file_ = (dir / ("ds-stub-log-" + suffix + ".jsonl")).string();
    std::ofstream(seed_file_) << seed.dump();
    int out[2];
    if (pipe(out) != 0) {
      error_ = "pipe failed";
      return;
    }
    const std::string bin = std::string(DS_BINARY_DIR) + "/bin/platform-stub";
    const std::string etcd = etcd_endpoint.empty() ? EtcdEndpoint() : etcd_endpoint;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(bin.c_str(), bin.c_str(), "--seed", seed_file_.c_str(), "--etcd", etcd.c_str(), "--project-name",
            project_name_.c_str(), "--core-name", core_name_.c_str(), "--log-file", log_file_.c_str(),
            nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      auto n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, n);
    }
    close(out[0]);
    if (text.rfind("READY ", 0) != 0) {
      error_ = "platform-stub did not become ready: '" + text + "'";
      Stop();
      return;
    }
    port_ = std::atoi(text.c_str() + 6);
  }
  ~PlatformStubProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove(seed_file_, ec);
    std::filesystem::remove(log_file_, ec);
  }
  PlatformStubProcess(const PlatformStubProcess&) = delete;
  PlatformStubProcess& operator=(const PlatformStubProcess&) = delete;

  bool ok() const { return error_.empty() && pid_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& project_name() const { return project_name_; }
  const std::string& core_name() const { return core_name_; }
  std::map<std::string, std::string> Services() const {
    return {{"project", project_name_}, {"core", core_name_}};
  }

  std::vector<nlohmann::json> Logs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_file_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Terminates the stub; it removes its registry entries on the way out.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string project_name_, core_name_, seed_file_, log_file_, error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ds::testing
