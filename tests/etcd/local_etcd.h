// Stops and restarts the local etcd that scripts/services.sh started, with the same command line, for
// tests that need etcd to go away and come back. Tests using it hold RESOURCE_LOCK etcd.
//   ds::testing::LocalEtcd etcd;           // remembers the running etcd's command line
//   ASSERT_TRUE(etcd.Stop(&err)) << err;   // SIGTERM, waits until it exited
//   ASSERT_TRUE(etcd.Start(&err)) << err;  // same command line, same data, waits until it answers
// The destructor starts etcd again when it is not answering, so a failing test leaves it running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "etcd/client.h"
#include "support/test_env.h"

namespace ds::testing {

class LocalEtcd {
 public:
  LocalEtcd() {
    scratch_ = Env("DS_SCRATCH", "/var/tmp/ds-services");
    pid_file_ = scratch_ + "/etcd/pid";
    std::ifstream in(pid_file_);
    in >> pid_;
    if (pid_ <= 0) return;
    std::ifstream cmd("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmd, arg, '\0')) argv_.push_back(arg);
    char cwd[4096] = {};
    auto n = readlink(("/proc/" + std::to_string(pid_) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    cwd_ = n > 0 ? std::string(cwd, n) : "/";
  }
  ~LocalEtcd() {
    if (!argv_.empty() && !Answers(std::chrono::seconds(2))) {
      std::string err;
      Start(&err);
    }
  }

  // False when no etcd started by scripts/services.sh runs here (the test should skip).
  bool Known() const { return !argv_.empty(); }

  bool Stop(std::string* err) {
    if (pid_ <= 0 || kill(pid_, SIGTERM) != 0) {
      *err = "cannot signal etcd pid " + std::to_string(pid_);
      return false;
    }
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      waitpid(pid_, &status, WNOHANG);  // reaps it when this process started it
      if (kill(pid_, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *err = "etcd did not exit in 30 s";
    return false;
  }

  bool Start(std::string* err) {
    if (argv_.empty()) {
      *err = "no etcd command line known";
      return false;
    }
    pid_t child = fork();
    if (child < 0) {
      *err = "fork failed";
      return false;
    }
    if (child == 0) {
      setsid();  // outlives the test and its process group
      if (chdir(cwd_.c_str()) != 0) _exit(127);
      int log = open((scratch_ + "/etcd/etcd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      closefrom(3);
      std::vector<char*> args;
      for (auto& a : argv_) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    pid_ = child;
    std::ofstream(pid_file_, std::ios::trunc) << pid_ << "\n";
    if (!Answers(std::chrono::seconds(30))) {
      *err = "etcd did not answer after restart";
      return false;
    }
    return true;
  }

  static bool Answers(std::chrono::seconds within) {
    etcd::EtcdOptions o;
    o.endpoints = {EtcdEndpoint()};
    o.request_timeout = std::chrono::seconds(2);
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      o.dial_timeout = std::chrono::seconds(1);
      auto c = etcd::Client::Connect(o);
      if (c.ok() && (*c)->Get("/ds-health-probe").ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  std::string scratch_;
  std::string pid_file_;
  pid_t pid_ = 0;
  std::vector<std::string> argv_;
  std::string cwd_;
};

}  // namespace ds::testing
