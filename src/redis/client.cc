/*
 * Implements the calls shared by the single-server and cluster clients on top of the virtual Do,
 * and picks which client to build. Each call assembles an argument list, lets Do carry it, and
 * separates two failures: Do's own error is passed on, and an error reply is turned into one.
 * Connect adds a PING to NewClient, so an unreachable server shows at once.
 */
#include "redis/client.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "redis/cluster_client.h"
#include "redis/single_client.h"

namespace ds::redis {
namespace {

Error ReplyError(const Reply& r) {
  return Error::Plain(r.str);
}

}  // namespace

bool IsClusterType(const std::string& type) {
  std::string t = type;
  // The parameter is unsigned char because toupper is undefined for negative char values.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  return t == "CLUSTER";
}

// The digest covers the exact source bytes, so even a changed space gives another script. Each
// byte becomes two digits, high half first: 0xa9 gives "a9".
Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source_.data()), source_.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  sha1_.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : md) {
    sha1_ += kHex[b >> 4];
    sha1_ += kHex[b & 0xf];
  }
}

Status Client::Ping() {
  DS_ASSIGN_OR_RETURN(Reply r, Do({"PING"}));
  if (r.IsError()) return ReplyError(r);
  return Ok();
}

Result<std::optional<std::string>> Client::Get(const std::string& key) {
  DS_ASSIGN_OR_RETURN(Reply r, Do({"GET", key}));
  if (r.IsError()) return ReplyError(r);
  // Nil is tested before the text is used, which keeps a missing key apart from a key holding an
  // empty string.
  if (r.IsNil()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(r.str)};
}

Status Client::Set(const std::string& key, const std::string& value, std::chrono::milliseconds ttl) {
  std::vector<std::string> argv{"SET", key, value};
  // A negative ttl also means no expiry. 1500 ms is sent as PX 1500.
  if (ttl.count() > 0) {
    argv.push_back("PX");
    argv.push_back(std::to_string(ttl.count()));
  }
  DS_ASSIGN_OR_RETURN(Reply r, Do(argv));
  if (r.IsError()) return ReplyError(r);
  return Ok();
}

Result<bool> Client::Del(const std::string& key) {
  DS_ASSIGN_OR_RETURN(Reply r, Do({"DEL", key}));
  if (r.IsError()) return ReplyError(r);
  return r.integer > 0;
}

Result<bool> Client::Exists(const std::string& key) {
  DS_ASSIGN_OR_RETURN(Reply r, Do({"EXISTS", key}));
  if (r.IsError()) return ReplyError(r);
  return r.integer > 0;
}

Result<Reply> Client::Eval(const Script& script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  // The key count tells the server where keys end and arguments begin.
  std::vector<std::string> argv{"EVALSHA", script.sha1(), std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  DS_ASSIGN_OR_RETURN(Reply r, Do(argv));
  if (r.IsError() && r.str.rfind("NOSCRIPT", 0) == 0) {
    // Only the command and script change; count, keys and arguments stay in place. EVAL also
    // caches the script, so later EVALSHA calls can find it on that server.
    argv[0] = "EVAL";
    argv[1] = script.source();
    DS_ASSIGN_OR_RETURN(r, Do(argv));
  }
  if (r.IsError()) return ReplyError(r);
  return r;
}

Result<std::unique_ptr<Client>> NewClient(const ClientOptions& options) {
  if (options.addrs.empty()) return Error::Plain("redis: no address configured");
  if (IsClusterType(options.type)) return std::unique_ptr<Client>(std::make_unique<ClusterClient>(options));
  // Further addresses are ignored for a single server.
  return std::unique_ptr<Client>(std::make_unique<SingleClient>(options.addrs.front(), options));
}

Result<std::unique_ptr<Client>> Connect(const ClientOptions& options) {
  DS_ASSIGN_OR_RETURN(auto client, NewClient(options));
  if (auto st = client->Ping(); !st.ok()) {
    client->Close();
    return Error::Plain(fmt::format("Redis客户端Ping错误: {}", st.error().Text()));
  }
  return client;
}

}  // namespace ds::redis
