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

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// A Redis Cluster of three masters with one replica each, every node on a free port. A replica takes
// over when its master has been silent for `node_timeout_ms` (and always tries: validity factor 0).
class PrivateRedisCluster {
 public:
  explicit PrivateRedisCluster(const std::filesystem::path& parent, int node_timeout_ms = 1000)
      : dir_(parent / "redis-cluster"), node_timeout_ms_(node_timeout_ms) {
    for (auto& n : nodes_) {
      n.port = FreePort();
      n.bus_port = FreePort();  // the default, port + 10000, may be taken by a client socket
    }
  }
  bool Start() {
    std::string create = "redis-cli --cluster create";
    for (auto& n : nodes_) {
      const auto dir = dir_ / std::to_string(n.port);
      std::filesystem::create_directories(dir);
      n.child.Start({"redis-server",
                     "--port",
                     std::to_string(n.port),
                     "--bind",
                     "127.0.0.1",
                     "--save",
                     "",
                     "--appendonly",
                     "no",
                     "--dir",
                     dir.string(),
                     "--cluster-enabled",
                     "yes",
                     "--cluster-config-file",
                     "nodes.conf",
                     "--cluster-port",
                     std::to_string(n.bus_port),
                     "--cluster-node-timeout",
                     std::to_string(node_timeout_ms_),
                     "--cluster-replica-validity-factor",
                     "0"},
                    dir / "log");
      create += " 127.0.0.1:" + std::to_string(n.port);
    }
    for (auto& n : nodes_) {
      if (!AwaitAccepts(n.port)) return Failed("node " + std::to_string(n.port) + " did not start");
    }
    create += " --cluster-replicas 1 --cluster-yes >>" + (dir_ / "create.log").string() + " 2>&1";
    if (std::system(create.c_str()) != 0) return Failed("redis-cli --cluster create failed");
    // Ready when every node sees all slots served and every master has its replica attached.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      bool ok = true;
      for (auto& n : nodes_)
        ok = ok && Cli(n.port, "cluster info").find("cluster_state:ok") != std::string::npos;
      if (ok && Count(Cli(nodes_[0].port, "cluster nodes"), "slave") == 3 &&
          Count(Cli(nodes_[0].port, "cluster nodes"), " connected") == 6) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Failed("the cluster did not come up");
  }
  // Every node's address, joined by `sep`.
  std::string Addrs(const std::string& sep) const {
    std::string out;
    for (const auto& n : nodes_) out += (out.empty() ? "" : sep) + ("127.0.0.1:" + std::to_string(n.port));
    return out;
  }
  int SlotOf(const std::string& key) const {
    return std::stoi(Cli(nodes_[0].port, "cluster keyslot " + key));
  }
  // The port serving `slot` as the node on `asked_port` sees it; 0 when none does.
  int PortServing(int slot, int asked_port) const {
    // "cluster shards" is newer than some servers: CLUSTER NODES lines end with their slot ranges.
    std::istringstream lines(Cli(asked_port, "cluster nodes"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("master") == std::string::npos || line.find("fail") != std::string::npos) continue;
      std::istringstream f(line);
      std::vector<std::string> fields;
      for (std::string w; f >> w;) fields.push_back(w);
      for (size_t i = 8; i < fields.size(); ++i) {
        const auto dash = fields[i].find('-');
        if (fields[i].front() == '[') continue;  // a slot being migrated
        const int lo = std::stoi(fields[i].substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(fields[i].substr(dash + 1));
        if (lo <= slot && slot <= hi) return std::stoi(fields[1].substr(fields[1].find(':') + 1));
      }
    }
    return 0;
  }
  // Kills the node on `port` at once (SIGKILL: no goodbye to its peers).
  void Kill(int port) {
    for (auto& n : nodes_) {
      if (n.port == port) n.child.Kill(SIGKILL);
    }
  }
  int AnyPortBut(int port) const { return nodes_[0].port == port ? nodes_[1].port : nodes_[0].port; }

 private:
  static std::string Cli(int port, const std::string& command) {
    const std::string line =
        "redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // Says why the cluster did not start, with the end of each node's log.
  bool Failed(const std::string& why) const {
    std::fprintf(stderr, "redis cluster: %s\n", why.c_str());
    for (const auto& n : nodes_) {
      std::ifstream log(dir_ / std::to_string(n.port) / "log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.size() > 1500) text = text.substr(text.size() - 1500);
      std::fprintf(stderr, "--- node %d:\n%s\n", n.port, text.c_str());
    }
    return false;
  }
  static int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
    return n;
  }
  struct Node {
    int port = 0;
    int bus_port = 0;
    Child child;
  };
  std::filesystem::path dir_;
  int node_timeout_ms_;
  std::array<Node, 6> nodes_;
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
