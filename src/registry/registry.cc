/*
 * Builds this service's registry entries from its listen addresses, writes them to etcd under
 * leases and keeps them alive from a background thread. Register fills the entry list and starts
 * RenewLoop, which works on a copy of the list and writes changed leases back. PutEntry is the
 * common path for a first write and a rewrite after a lost lease. Deregister must stop and join
 * the thread before it reads the list, so that no renewal can grant a lease behind its back. mu_
 * guards the entries, the main instance and the flags.
 */
#include "registry/registry.h"

#include <algorithm>

#include "common/log.h"

namespace ds::registry {

ServiceInstance BuildMainInstance(const RegistryOptions& options, const std::string& id,
                                  const std::vector<ListenAddress>& listen) {
  ServiceInstance si{id, options.server_name, options.version, options.metadata, {}};
  std::string machine;
  for (const auto& l : listen) {
    std::string host = l.host;
    // Brackets come off first because FormatEndpoint adds its own around a host with a colon;
    // "[::1]" would otherwise be bracketed twice.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (IsUnspecifiedHost(host)) {
      // Looked up on the first unspecified host and reused, so such endpoints share one address
      // and the interfaces are scanned at most once.
      if (machine.empty()) machine = MachineAddress();
      host = machine;
    }
    si.endpoints.push_back(FormatEndpoint(l.scheme, host, l.port));
  }
  return si;
}

std::vector<ServiceInstance> BuildExtraInstances(const RegistryOptions& options,
                                                 const ServiceInstance& main) {
  // 0 means no port found yet, which works because ParseEndpoint rejects port 0. The first match
  // for each kind wins.
  int http_port = 0, grpc_port = 0;
  for (const auto& e : main.endpoints) {
    EndpointParts p;
    if (!ParseEndpoint(e, &p)) continue;
    if ((p.scheme == "http" || p.scheme == "https") && http_port == 0) http_port = p.port;
    if (p.scheme == "grpc" && grpc_port == 0) grpc_port = p.port;
  }
  std::vector<ServiceInstance> out;
  for (const auto& extra : options.extra_endpoints) {
    if (extra.host.empty()) continue;
    // Each extra entry gets a fresh id, so its key cannot coincide with the main entry's under the
    // same service name.
    ServiceInstance si{NewUuid(), main.name, main.version, extra.metadata, {}};
    if (http_port) si.endpoints.push_back(FormatEndpoint("http", extra.host, http_port));
    if (grpc_port) si.endpoints.push_back(FormatEndpoint("grpc", extra.host, grpc_port));
    out.push_back(std::move(si));
  }
  return out;
}

// instance_id_ is initialised from options_, not from the moved-from parameter; this relies on
// options_ being declared first in the class.
Registry::Registry(std::shared_ptr<etcd::Client> client, RegistryOptions options)
    : client_(std::move(client)),
      options_(std::move(options)),
      instance_id_(options_.instance_id.empty() ? NewUuid() : options_.instance_id) {}

Registry::~Registry() {
  StopRenewal();
}

std::string Registry::MainKey() const {
  return options_.name_space + "/" + options_.server_name + "/" + instance_id_;
}

ServiceInstance Registry::MainInstance() const {
  MutexLock lock(mu_);
  return main_;
}

// Grants a lease first because the Put binds the key to it. e.lease changes only on success; after
// a failed Put the new lease is revoked and the entry keeps its old value.
Status Registry::PutEntry(Entry& e) {
  DS_ASSIGN_OR_RETURN(auto grant, client_->Grant(options_.ttl_seconds));
  auto st = client_->Put(e.key, e.value, grant.id);
  if (!st.ok()) {
    (void)client_->Revoke(grant.id);
    return st;
  }
  e.lease = grant.id;
  return Ok();
}

Status Registry::Register(const std::vector<ListenAddress>& listen) {
  if (options_.server_name.empty()) return Error::Plain("服务名为空");
  MutexLock lock(mu_);
  if (registered_) return Error::Plain("服务已注册");
  ServiceInstance main = BuildMainInstance(options_, instance_id_, listen);
  std::vector<Entry> entries;
  entries.push_back({MainKey(), main.ToJsonText(), 0});
  for (const auto& si : BuildExtraInstances(options_, main)) {
    entries.push_back({options_.name_space + "/" + si.name + "/" + si.id, si.ToJsonText(), 0});
  }
  for (auto& e : entries) {
    auto st = PutEntry(e);
    if (!st.ok()) {
      for (auto& done : entries) {
        // Lease 0 marks entries that were never written, including the one that just failed, whose
        // lease PutEntry has already revoked.
        if (done.lease == 0) continue;
        (void)client_->Delete(done.key);
        (void)client_->Revoke(done.lease);
      }
      return Errorf(st.error(), "服务注册错误:{}", st.error().Text());
    }
  }
  entries_ = std::move(entries);
  main_ = std::move(main);
  registered_ = true;
  stop_ = false;
  // The thread starts while mu_ is held, so its loop cannot read the entries until Register
  // returns.
  renewer_ = std::thread([this] { RenewLoop(); });
  return Ok();
}

bool Registry::Healthy() const {
  MutexLock lock(mu_);
  return registered_ && renewed_;
}

void Registry::RenewLoop() {
  using namespace std::chrono;
  // A third of the lease time leaves room for failed rounds before expiry: 15 s gives a round
  // every 5 s. The minimum of 1 s covers lease times below 3.
  const auto period = seconds(std::max<int64_t>(1, options_.ttl_seconds / 3));
  auto retry = seconds(1);
  UniqueLock lock(mu_);
  while (!stop_) {
    // Entries are renewed on a copy so etcd calls never run under the lock.
    std::vector<Entry> work = entries_;
    lock.Unlock();
    bool failed = false;
    for (auto& e : work) {
      if (e.lease != 0) {
        auto ttl = client_->KeepAliveOnce(e.lease);
        if (!ttl.ok()) {
          failed = true;
          log::Warn("服务注册续约失败,key:{},错误:{}", e.key, ttl.error().Text());
          // The lease is kept after a failed call, since it may still be alive; the next round
          // tries it again.
          continue;
        }
        if (*ttl > 0) continue;
        log::Warn("服务注册租约已失效,重新注册,key:{}", e.key);
        // Stays 0 if the rewrite below fails, so the next round goes straight to PutEntry.
        e.lease = 0;
      }
      auto st = PutEntry(e);
      if (!st.ok()) {
        failed = true;
        log::Warn("服务重新注册失败,key:{},错误:{}", e.key, st.error().Text());
      } else {
        log::Info("服务重新注册成功,key:{}", e.key);
      }
    }
    lock.Lock();
    for (size_t i = 0; i < work.size() && i < entries_.size(); ++i) entries_[i].lease = work[i].lease;
    renewed_ = !failed;
    // The wait uses retry before it is doubled, so consecutive failures wait 1, 2, 4, 5, 5
    // seconds; one good round resets it to 1.
    auto wait = failed ? retry : period;
    retry = failed ? std::min<seconds>(retry * 2, seconds(5)) : seconds(1);
    cv_.WaitFor(mu_, wait, [&]() REQUIRES(mu_) { return stop_; });
  }
}

void Registry::StopRenewal() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  // A thread cannot join itself, hence the id check. joinable() is false when Register never
  // started the thread or an earlier stop has joined it.
  if (renewer_.joinable() && renewer_.get_id() != std::this_thread::get_id()) renewer_.join();
}

Status Registry::Deregister() {
  StopRenewal();
  std::vector<Entry> entries;
  {
    MutexLock lock(mu_);
    if (!registered_ || entries_.empty()) return Ok();
    // Copied so that the etcd calls below run without the lock.
    entries = entries_;
    registered_ = false;
  }
  // Every entry goes, the App.Endpoints ones too: left to their leases they would advertise this
  // stopped instance for another lease's length. The main entry's failure is the one reported.
  Status main = Ok();
  for (size_t i = 0; i < entries.size(); ++i) {
    auto st = client_->Delete(entries[i].key);
    if (!st.ok()) {
      if (i == 0) main = st.error();
      continue;
    }
    if (entries[i].lease != 0) (void)client_->Revoke(entries[i].lease);
  }
  return main;
}

}  // namespace ds::registry
