// Servers of one fault test's own, on free loopback ports, so that stopping, pausing or restarting
// them disturbs no other test: redis-server, etcd and a PostgreSQL cluster (initdb + pg_ctl; run as
// the "postgres" user when the tests run as root, since PostgreSQL refuses to run as root).
// Each object owns its folder under the given parent and removes what it started when destroyed.
// Not thread-safe: one test thread drives them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace ds::testing {

// A TCP connection to 127.0.0.1:port is accepted.
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool AwaitAccepts(int port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child process started from an argument list, its output appended to a log file.
class Child {
 public:
  Child() = default;
  ~Child() { Kill(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // a signal to the test's group (Ctrl-C) is the test's business, not the server's
      FILE* f = std::fopen(log.c_str(), "a");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  // Sends `sig` and, for a terminating one, waits for the exit.
  void Kill(int sig) {
    if (pid_ <= 0) return;
    if (paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
    ::kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // SIGSTOP / SIGCONT: the server keeps its sockets but answers nothing (a hung peer).
  void Pause() {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
  }
  void Resume() {
    if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  bool paused_ = false;
};

class PrivateRedis {
 public:
  explicit PrivateRedis(const std::filesystem::path& parent) : dir_(parent / "redis"), port_(FreePort()) {
    std::filesystem::create_directories(dir_);
  }
  bool Start() {
    child_.Start({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                  "--appendonly", "no", "--dir", dir_.string()},
                 dir_ / "log");
    return AwaitAccepts(port_);
  }
  void Stop() { child_.Kill(SIGTERM); }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  int port_;
  Child child_;
};

// A single-member etcd keeping its data in its folder across restarts.
class PrivateEtcd {
 public:
  explicit PrivateEtcd(const std::filesystem::path& parent)
      : dir_(parent / "etcd"), port_(FreePort()), peer_port_(FreePort()) {
    std::filesystem::create_directories(dir_);
  }
  bool Start() {
    const std::string client = "http://127.0.0.1:" + std::to_string(port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    child_.Start(
        {"etcd", "--name", "faults", "--data-dir", (dir_ / "data").string(), "--listen-client-urls", client,
         "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
         "--initial-cluster", "faults=" + peer, "--log-level", "error"},
        dir_ / "log");
    return AwaitAccepts(port_);
  }
  void Stop() { child_.Kill(SIGTERM); }
  void Pause() { child_.Pause(); }
  void Resume() { child_.Resume(); }
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  int port_, peer_port_;
  Child child_;
};

// A PostgreSQL cluster with trust authentication for user "postgres" on 127.0.0.1 only.
class PrivatePostgres {
 public:
  explicit PrivatePostgres(const std::filesystem::path& parent) : dir_(parent / "pg"), port_(FreePort()) {
    std::filesystem::create_directories(dir_);
    if (geteuid() == 0) {
      if (passwd* pw = getpwnam("postgres")) {
        (void)chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
        as_ = "runuser -u postgres -- ";
      }
    }
  }
  ~PrivatePostgres() {
    if (started_) Stop("immediate");
  }
  bool Init() {
    return Run("initdb -D " + (dir_ / "data").string() + " -U postgres -A trust -E UTF8 --locale=C.UTF-8 >" +
               (dir_ / "initdb.log").string() + " 2>&1");
  }
  bool Start() {
    started_ = Run("pg_ctl -D " + (dir_ / "data").string() + " -l " + (dir_ / "log").string() +
                   " -w -t 30 -o \"-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.string() +
                   " -c fsync=off -c max_connections=100\" start >/dev/null 2>&1");
    return started_;
  }
  // "fast" ends the sessions and stops cleanly; "immediate" is a crash (recovery on the next start).
  bool Stop(const std::string& mode = "fast") {
    started_ = false;
    return Run("pg_ctl -D " + (dir_ / "data").string() + " -m " + mode + " -w -t 30 stop >/dev/null 2>&1");
  }
  int port() const { return port_; }
  std::string Dsn(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + db +
           " sslmode=disable";
  }

 private:
  bool Run(const std::string& command) { return std::system((as_ + command).c_str()) == 0; }

  std::filesystem::path dir_;
  int port_;
  std::string as_;
  bool started_ = false;
};

// A MariaDB server without grant tables (any user and password get in), on 127.0.0.1 only.
class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(const std::filesystem::path& parent) : dir_(parent / "mariadb"), port_(FreePort()) {
    std::filesystem::create_directories(dir_);
  }
  bool Init() {
    return std::system(("mariadb-install-db --no-defaults --datadir=" + (dir_ / "data").string() +
                        (geteuid() == 0 ? " --user=root" : "") + " --skip-test-db >" +
                        (dir_ / "install.log").string() + " 2>&1")
                           .c_str()) == 0;
  }
  bool Start() {
    std::vector<std::string> argv{"mariadbd",
                                  "--no-defaults",
                                  "--datadir=" + (dir_ / "data").string(),
                                  "--socket=" + (dir_ / "sock").string(),
                                  "--port=" + std::to_string(port_),
                                  "--bind-address=127.0.0.1",
                                  "--skip-grant-tables",
                                  "--skip-log-bin",
                                  "--innodb-buffer-pool-size=16M"};
    if (geteuid() == 0) argv.push_back("--user=root");
    child_.Start(argv, dir_ / "log");
    return AwaitAccepts(port_, std::chrono::seconds(30));
  }
  // SIGTERM: a clean shutdown; SIGKILL: a crash.
  void Stop(int sig = SIGTERM) { child_.Kill(sig); }
  int port() const { return port_; }
  std::string Dsn(const std::string& db) const {
    return "root:x@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + db + "?charset=utf8mb4&parseTime=true";
  }

 private:
  std::filesystem::path dir_;
  int port_;
  Child child_;
};

}  // namespace ds::testing
