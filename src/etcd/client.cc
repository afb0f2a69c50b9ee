/*
 * Runs etcd operations over a list of gRPC connections, one per endpoint. Connect dials the
 * endpoints, optionally waits for one to be ready, authenticates and then starts the optional
 * refresher thread. Each operation builds a request and hands a callback to Invoke, which picks
 * the connection, attaches the token, moves on from unreachable endpoints and renews a rejected
 * token. Failed calls pass through one helper that tells the error hook. Sync swaps the whole
 * connection list, while calls already running keep the connections they started with.
 */
#include "etcd/client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/thread_annotations.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace ds::etcd {
namespace {

using Clock = std::chrono::system_clock;

// One endpoint with its channel and stubs.
struct Conn {
  // Kept exactly as configured, scheme included, because Sync compares it with the member URLs.
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
};

std::shared_ptr<Conn> Dial(const std::string& endpoint) {
  std::string target = endpoint;
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (target.rfind("https://", 0) == 0) {
    target = target.substr(8);
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  } else if (target.rfind("http://", 0) == 0) {
    target = target.substr(7);
  }
  while (!target.empty() && target.back() == '/') target.pop_back();
  grpc::ChannelArguments args;
  // Minus one lifts gRPC's limit on message size, which a large prefix read could otherwise
  // exceed.
  args.SetMaxReceiveMessageSize(-1);
  // Reconnect quickly after an etcd restart instead of waiting out gRPC's long default back-off.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto c = std::make_shared<Conn>();
  c->endpoint = endpoint;
  c->channel = grpc::CreateCustomChannel(target, creds, args);
  c->kv = etcdserverpb::KV::NewStub(c->channel);
  c->lease = etcdserverpb::Lease::NewStub(c->channel);
  c->cluster = etcdserverpb::Cluster::NewStub(c->channel);
  c->auth = etcdserverpb::Auth::NewStub(c->channel);
  return c;
}

bool IsAuthTokenError(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         s.error_message().find("invalid auth token") != std::string::npos;
}

// The values are matched by position, so their order must follow the fields of KeyValue; swapping
// two of the integers would still compile.
KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

}  // namespace

// "ab" gives "ac", and "a" followed by 0xff gives "b", because a last byte that cannot grow is
// dropped and the one before it is raised.
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Seen as a signed char, 0xff would be -1 and pass the comparison below, hence the unsigned
    // view.
    auto& c = reinterpret_cast<unsigned char&>(end.back());
    if (c < 0xff) {
      ++c;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

// mu guards the connection list, the current index, the token and the closed flag; sync_mu guards
// only the stop flag. Neither is held during a network call. The options are set in Connect before
// the refresher starts and only read afterwards.
struct Client::Impl {
  EtcdOptions options;

  mutable Mutex mu;
  std::vector<std::shared_ptr<Conn>> conns GUARDED_BY(mu);  // the endpoint connections
  size_t current GUARDED_BY(mu) = 0;                        // the one in use
  std::string token GUARDED_BY(mu);                         // the auth token
  bool closed GUARDED_BY(mu) = false;

  Mutex sync_mu;
  CondVar sync_cv;  // wakes the refresher early on Close
  bool stop_sync GUARDED_BY(sync_mu) = false;
  std::thread sync_thread;

  void SetEndpoints(const std::vector<std::string>& endpoints) {
    std::vector<std::shared_ptr<Conn>> fresh;
    // Dialled before taking the lock, so other callers wait only for the swap.
    for (const auto& e : endpoints) fresh.push_back(Dial(e));
    MutexLock lock(mu);
    conns = std::move(fresh);
    // The old index refers to the replaced list.
    current = 0;
  }

  // Waits until one endpoint is connected; that one becomes current.
  bool WaitConnected(Clock::time_point deadline) {
    // The list must not be empty, or the loop below would never end; Connect refuses an empty one
    // beforehand.
    std::vector<std::shared_ptr<Conn>> snapshot;
    {
      MutexLock lock(mu);
      snapshot = conns;
    }
    while (true) {
      for (size_t i = 0; i < snapshot.size(); ++i) {
        // Passing true makes an idle channel start connecting.
        auto state = snapshot[i]->channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
          MutexLock lock(mu);
          current = i;
          return true;
        }
        if (Clock::now() >= deadline) return false;
        // Waiting on the channel drives its connection attempt; a plain sleep would leave it to
        // gRPC's slow backup poller.
        auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        snapshot[i]->channel->WaitForStateChange(state, slice);
      }
    }
  }

  void PrepareContext(grpc::ClientContext& ctx, const std::string& tok) const {
    // The deadline is set anew for each attempt, so one Invoke can last longer than a single
    // request timeout.
    ctx.set_deadline(std::chrono::system_clock::now() + options.request_timeout);
    if (!tok.empty()) ctx.AddMetadata("token", tok);
  }

  // Sends no token, since it is fetching one. It locks mu to store the result, so the caller must
  // not hold it.
  grpc::Status Authenticate(const Conn& c) {
    etcdserverpb::AuthenticateRequest req;
    req.set_name(options.username);
    req.set_password(options.password);
    etcdserverpb::AuthenticateResponse resp;
    grpc::ClientContext ctx;
    PrepareContext(ctx, {});
    auto s = c.auth->Authenticate(&ctx, req, &resp);
    if (s.ok()) {
      MutexLock lock(mu);
      token = resp.token();
    }
    return s;
  }

  // Runs fn(conn, ctx) on the current endpoint, moving on to the next one when an endpoint is
  // unreachable and authenticating again once when the token was rejected.
  template <typename Fn>
  grpc::Status Invoke(Fn&& fn) {
    std::vector<std::shared_ptr<Conn>> snapshot;
    size_t start = 0;
    std::string tok;
    {
      MutexLock lock(mu);
      if (closed) return grpc::Status(grpc::StatusCode::CANCELLED, "etcd client is closed");
      // The copied shared pointers keep these connections alive even if Sync replaces the list
      // during the call.
      snapshot = conns;
      start = current;
      tok = token;
    }
    grpc::Status last(grpc::StatusCode::UNAVAILABLE, "no etcd endpoint");
    for (size_t n = 0; n < snapshot.size(); ++n) {
      // With start 1 and three endpoints the order is 1, 2, 0. The modulo also keeps an index left
      // over from a longer list in range.
      size_t idx = (start + n) % snapshot.size();
      const Conn& c = *snapshot[idx];
      bool reauthed = false;
      while (true) {
        // A ClientContext serves one call only, so every attempt gets a new one. The callback may
        // therefore run several times with the same request and response.
        grpc::ClientContext ctx;
        PrepareContext(ctx, tok);
        last = fn(c, ctx);
        // The flag allows one renewal per endpoint, so a token that keeps being rejected cannot
        // loop forever.
        if (!last.ok() && IsAuthTokenError(last) && !options.username.empty() && !reauthed) {
          reauthed = true;
          auto as = Authenticate(c);
          if (!as.ok()) return as;
          MutexLock lock(mu);
          tok = token;
          continue;
        }
        break;
      }
      // Only UNAVAILABLE leads to the next endpoint. Other results, an expired deadline included,
      // go back to the caller at once.
      if (last.error_code() != grpc::StatusCode::UNAVAILABLE) {
        if (n != 0) {
          MutexLock lock(mu);
          // Later calls start at the endpoint that answered.
          current = idx;
        }
        return last;
      }
    }
    return last;
  }

  void RunSync(Client* self) {
    UniqueLock lock(sync_mu);
    while (!stop_sync) {
      // The first refresh comes one full interval after the start. The predicate ignores spurious
      // wake-ups and ends the wait at once on Close.
      sync_cv.WaitFor(sync_mu, options.auto_sync_interval, [&]() REQUIRES(sync_mu) { return stop_sync; });
      if (stop_sync) break;
      // Released during the network call so that Close can set the stop flag meanwhile.
      lock.Unlock();
      auto s = self->Sync();
      if (!s.ok()) log::Warn("etcd 成员列表刷新失败: {}", s.error().Text());
      lock.Lock();
    }
  }
};

namespace {
// The error of a failed call, reported to the owner's error hook (the metrics) first.
Error CallError(const EtcdOptions& options, std::string_view op, const grpc::Status& s) {
  // The hook is checked first because calling an empty std::function throws. A failed token
  // renewal is reported under the operation that triggered it.
  if (options.on_error) options.on_error(op);
  return Error::Plain(fmt::format("etcd {}: {}", op, s.error_message()));
}
}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // Joins the refresher before impl_ is destroyed; destroying a joinable thread would terminate
  // the process.
  Close();
}

Result<std::shared_ptr<Client>> Client::Connect(const EtcdOptions& options) {
  if (options.endpoints.empty()) return Error::Plain("etcd: no endpoints");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // A zero or negative timeout would give every call a deadline that has already passed.
  if (impl->options.request_timeout.count() <= 0) impl->options.request_timeout = std::chrono::seconds(10);
  impl->SetEndpoints(options.endpoints);
  if (options.dial_timeout.count() > 0 && !impl->WaitConnected(Clock::now() + options.dial_timeout)) {
    return Error::Plain("etcd: context deadline exceeded (no endpoint reachable)");
  }
  // The constructor is private, which rules out make_shared. From here on an early return cleans
  // up through the destructor.
  std::shared_ptr<Client> client(new Client(std::move(impl)));
  Impl& im = *client->impl_;
  if (!options.username.empty()) {
    // Going through Invoke gives authentication the same fail-over. The offered context is ignored
    // because Authenticate makes its own.
    auto s = im.Invoke([&](const Conn& c, grpc::ClientContext&) { return im.Authenticate(c); });
    if (!s.ok()) return CallError(im.options, "authenticate", s);
  }
  if (options.auto_sync_interval.count() > 0) {
    // Started last, so the first refresh already has a token. It holds a raw pointer because a
    // shared one would keep the client alive for good; the join in Close makes this valid.
    im.sync_thread = std::thread([&im, self = client.get()] { im.RunSync(self); });
  }
  return client;
}

// Can be called repeatedly, since a joined thread is no longer joinable. The join waits for a
// running refresh, so the error hook, which can run on that thread, must not call Close. Calls
// already past the closed check run to their end.
void Client::Close() {
  if (!impl_) return;
  {
    MutexLock lock(impl_->sync_mu);
    impl_->stop_sync = true;
  }
  impl_->sync_cv.NotifyAll();
  if (impl_->sync_thread.joinable()) impl_->sync_thread.join();
  MutexLock lock(impl_->mu);
  impl_->closed = true;
}

namespace {
Result<std::vector<KeyValue>> RangeCall(Client::Impl& im, std::string_view key, std::string range_end) {
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(key));
  // Without a range end etcd looks up just the one key.
  if (!range_end.empty()) req.set_range_end(std::move(range_end));
  etcdserverpb::RangeResponse resp;
  auto s = im.Invoke([&](const Conn& c, grpc::ClientContext& ctx) { return c.kv->Range(&ctx, req, &resp); });
  if (!s.ok()) return CallError(im.options, "range", s);
  std::vector<KeyValue> out;
  out.reserve(resp.kvs_size());
  for (const auto& kv : resp.kvs()) out.push_back(FromProto(kv));
  return out;
}
}  // namespace

Result<std::vector<KeyValue>> Client::Get(std::string_view key) {
  return RangeCall(*impl_, key, {});
}

Result<std::vector<KeyValue>> Client::GetPrefix(std::string_view prefix) {
  // etcd does not accept an empty key, so the read starts at "\0", the smallest key; "\0" as range
  // end means everything from there on.
  if (prefix.empty()) return RangeCall(*impl_, std::string(1, '\0'), std::string(1, '\0'));
  return RangeCall(*impl_, prefix, PrefixRangeEnd(prefix));
}

Status Client::Put(std::string_view key, std::string_view value, int64_t lease) {
  etcdserverpb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  req.set_lease(lease);
  etcdserverpb::PutResponse resp;
  auto s =
      impl_->Invoke([&](const Conn& c, grpc::ClientContext& ctx) { return c.kv->Put(&ctx, req, &resp); });
  if (!s.ok()) return CallError(impl_->options, "put", s);
  return Ok();
}

Result<int64_t> Client::Delete(std::string_view key, bool prefix) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(std::string(key));
  if (prefix) req.set_range_end(PrefixRangeEnd(key));
  etcdserverpb::DeleteRangeResponse resp;
  auto s = impl_->Invoke(
      [&](const Conn& c, grpc::ClientContext& ctx) { return c.kv->DeleteRange(&ctx, req, &resp); });
  if (!s.ok()) return CallError(impl_->options, "delete", s);
  return resp.deleted();
}

Result<LeaseGrant> Client::Grant(int64_t ttl_seconds) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse resp;
  auto s = impl_->Invoke(
      [&](const Conn& c, grpc::ClientContext& ctx) { return c.lease->LeaseGrant(&ctx, req, &resp); });
  if (!s.ok()) return CallError(impl_->options, "lease grant", s);
  // etcd can also report a refusal inside a successful response; this path does not call the error
  // hook.
  if (!resp.error().empty()) return Error::Plain("etcd lease grant: " + resp.error());
  return LeaseGrant{resp.id(), resp.ttl()};
}

Status Client::Revoke(int64_t lease_id) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(lease_id);
  etcdserverpb::LeaseRevokeResponse resp;
  auto s = impl_->Invoke(
      [&](const Conn& c, grpc::ClientContext& ctx) { return c.lease->LeaseRevoke(&ctx, req, &resp); });
  if (!s.ok()) return CallError(impl_->options, "lease revoke", s);
  return Ok();
}

Result<int64_t> Client::KeepAliveOnce(int64_t lease_id) {
  etcdserverpb::LeaseKeepAliveRequest req;
  req.set_id(lease_id);
  etcdserverpb::LeaseKeepAliveResponse resp;
  auto s = impl_->Invoke([&](const Conn& c, grpc::ClientContext& ctx) {
    // Renewal is a two-way stream in etcd; one request is written and one answer read.
    auto stream = c.lease->LeaseKeepAlive(&ctx);
    bool got = stream->Write(req) && stream->WritesDone() && stream->Read(&resp);
    if (got) {
      // The answer is in hand, so the stream is cancelled rather than drained. Finish may then
      // report the cancellation, which is why its status is dropped.
      ctx.TryCancel();
      stream->Finish();
      return grpc::Status::OK;
    }
    auto st = stream->Finish();
    // A stream that closes cleanly without an answer counts as unavailable, so Invoke tries the
    // next endpoint and an empty response is not read as an expired lease.
    return st.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "keep-alive stream closed") : st;
  });
  if (!s.ok()) return CallError(impl_->options, "lease keep-alive", s);
  return resp.ttl() > 0 ? resp.ttl() : 0;
}

Result<LeaseStatus> Client::TimeToLive(int64_t lease_id, bool with_keys) {
  etcdserverpb::LeaseTimeToLiveRequest req;
  req.set_id(lease_id);
  req.set_keys(with_keys);
  etcdserverpb::LeaseTimeToLiveResponse resp;
  auto s = impl_->Invoke(
      [&](const Conn& c, grpc::ClientContext& ctx) { return c.lease->LeaseTimeToLive(&ctx, req, &resp); });
  if (!s.ok()) return CallError(impl_->options, "lease time-to-live", s);
  LeaseStatus out{resp.id(), resp.ttl(), resp.grantedttl(), {}};
  for (const auto& k : resp.keys()) out.keys.push_back(k);
  return out;
}

Status Client::Sync() {
  etcdserverpb::MemberListRequest req;
  etcdserverpb::MemberListResponse resp;
  auto s = impl_->Invoke(
      [&](const Conn& c, grpc::ClientContext& ctx) { return c.cluster->MemberList(&ctx, req, &resp); });
  if (!s.ok()) return CallError(impl_->options, "member list", s);
  std::vector<std::string> urls;
  for (const auto& m : resp.members()) {
    for (const auto& u : m.clienturls()) urls.push_back(u);
  }
  // An answer without client URLs keeps the present endpoints instead of leaving none.
  if (urls.empty()) return Ok();
  std::sort(urls.begin(), urls.end());
  auto current = Endpoints();
  std::sort(current.begin(), current.end());
  if (urls != current) impl_->SetEndpoints(urls);
  return Ok();
}

std::vector<std::string> Client::Endpoints() const {
  MutexLock lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& c : impl_->conns) out.push_back(c->endpoint);
  return out;
}

}  // namespace ds::etcd
