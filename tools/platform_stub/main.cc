// platform-stub: serves the platform's project and core services from a seed file and registers them
// in etcd, so the service (and its tests) can run without the real platform. See tools/README.md.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "etcd/client.h"
#include "platform_stub/stub_services.h"
#include "registry/registry.h"

namespace {

// The defaults quoted in this text are written out again as the initial values in main, so a
// changed default must be edited in both places. --help prints it on standard output, mistakes on
// the command line print it on standard error.
constexpr const char* kUsage = R"(usage: platform-stub --seed FILE [options]

Stand-in for the platform's project and core services (gRPC), answered from a seed JSON file and
registered in etcd under /microservices/<name>/<id>.

  --seed FILE          seed document: projects, settings, table schemas, records, variables, key pairs (required)
  --etcd LIST          comma-separated etcd endpoints (default 127.0.0.1:2379)
  --etcd-user NAME     etcd user name (password from the environment variable DS_STUB_ETCD_PASSWORD)
  --host HOST          listen host, also the registered host (default 127.0.0.1)
  --port N             listen port (default 0: any free port)
  --listen HOST:PORT   both at once ("[::1]:18090" for IPv6)
  --project-name NAME  registry name of the project service (default "project")
  --core-name NAME     registry name of the core service (default "core")
  --log-file FILE      append every received operation-log entry as one JSON line
                       {"time","project","tokenSeq","entry"}
  --help               this text

Once registered it prints "READY <port>" on standard output; SIGINT or SIGTERM deregisters and exits.
)";

// Empty parts are dropped: "a:1,,b:2" gives two endpoints, and an empty string gives an empty
// list.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

// Exit status 2 means a mistake on the command line, 1 a failure while starting up, and 0 a run
// ended by a signal or --help.
int main(int argc, char** argv) {
  std::string seed_file, etcd_list = "127.0.0.1:2379", etcd_user, host = "127.0.0.1", log_file;
  std::string project_name = "project", core_name = "core";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so the option's value is consumed here and is not read as the
    // next option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--seed") {
      seed_file = next();
    } else if (a == "--etcd") {
      etcd_list = next();
    } else if (a == "--etcd-user") {
      etcd_user = next();
    } else if (a == "--host") {
      host = next();
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--listen") {
      std::string v = next();
      // The last colon splits host from port because an IPv6 host has colons of its own.
      // "[::1]:18090" splits at index 5, the brackets come off, and host becomes "::1" with port
      // 18090.
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        std::cerr << "--listen needs HOST:PORT\n";
        return 2;
      }
      host = v.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--project-name") {
      project_name = next();
    } else if (a == "--core-name") {
      core_name = next();
    } else if (a == "--log-file") {
      log_file = next();
    } else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (seed_file.empty()) {
    std::cerr << "--seed is required\n" << kUsage;
    return 2;
  }
  std::ifstream in(seed_file);
  // With exceptions turned off, malformed JSON comes back as a discarded value. The check below
  // catches that together with valid JSON whose top level is not an object, which the services'
  // lookups by key rely on.
  auto seed = nlohmann::json::parse(in, nullptr, false);
  if (!in.good() && !in.eof()) seed = nlohmann::json::value_t::discarded;
  if (seed.is_discarded() || !seed.is_object()) {
    std::cerr << "cannot read seed " << seed_file << "\n";
    return 1;
  }

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // New threads inherit the signal mask, so this must run before BuildAndStart creates the gRPC
  // threads. Otherwise a signal could reach one of them and end the process before anything is
  // deregistered.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto services = platform_stub::MakeServices({seed, log_file});
  grpc::ServerBuilder builder;
  int bound = 0;
  // Brackets go back around a host containing a colon, since in "::1:18090" the port could not be
  // told from the address. The registry entry gets the host without them.
  std::string listen =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &bound);
  // The builder takes plain pointers, so the services vector has to outlive the server; being
  // declared earlier, it is destroyed later.
  for (auto& s : services) builder.RegisterService(s.get());
  // The server starts before registration because bound holds the real port only from here on.
  // With --port 0 that is the port the system picked.
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::cerr << "cannot listen on " << listen << "\n";
    return 1;
  }

  ds::etcd::EtcdOptions eo;
  eo.endpoints = Split(etcd_list);
  eo.dial_timeout = std::chrono::seconds(10);
  eo.username = etcd_user;
  if (const char* pw = std::getenv("DS_STUB_ETCD_PASSWORD")) eo.password = pw;
  auto etcd = ds::etcd::Client::Connect(eo);
  if (!etcd.ok()) {
    std::cerr << "etcd: " << etcd.error().Text() << "\n";
    return 1;
  }
  std::vector<std::unique_ptr<ds::registry::Registry>> registrations;
  for (const auto& name : {project_name, core_name}) {
    ds::registry::RegistryOptions ro;
    ro.server_name = name;
    ro.version = "stub";
    auto reg = std::make_unique<ds::registry::Registry>(*etcd, ro);
    // Both names are registered with the same host and port, as one server answers for the two
    // services.
    auto st = reg->Register({{"grpc", host, bound}});
    if (!st.ok()) {
      std::cerr << "register " << name << ": " << st.error().Text() << "\n";
      return 1;
    }
    registrations.push_back(std::move(reg));
  }
  // Printed only after both registrations succeeded, so whoever waits for this line can look the
  // services up at once. std::endl flushes, which matters when standard output is a pipe.
  std::cout << "READY " << bound << std::endl;

  int sig = 0;
  sigwait(&sigs, &sig);
  // Deregistering comes first so that clients stop finding the address before it stops answering.
  // Shutdown then gives calls in progress two seconds before cancelling them.
  for (auto& r : registrations) (void)r->Deregister();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
