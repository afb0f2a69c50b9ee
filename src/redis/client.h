// Redis clients: one server or a Redis Cluster behind the same small interface, plus the calls the
// service needs (PING, GET, SET with expiry, DEL, EXISTS, scripts). Every client keeps a small pool of
// connections per server and is safe for concurrent use; Close() once at shutdown.
//
// Users: the token service tests revoked tokens with Exists(prefix + token) (and may Get them); the
// template system-variable cache uses Get and Set with a TTL; the rate limiter runs a Script.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace ds::redis {

// A Lua script sent by its SHA1 (EVALSHA) and loaded with EVAL when the server does not know it.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;  // 40 lower-case hex digits
};

class Client {
 public:
  virtual ~Client() = default;

  // Runs one command given as its arguments. The reply may be of type kError (the server's error
  // text); transport failures (dial, timeout, closed client) are errors. In a cluster the command
  // goes to the node of its key: the first key of EVAL/EVALSHA, none for server commands such as
  // PING, INFO or TIME, else the second argument.
  virtual Result<Reply> Do(const std::vector<std::string>& argv) = 0;
  // Closes every connection; later calls fail with "redis: client is closed".
  virtual void Close() = 0;
  // Whether the store can serve every key now, for the readiness probe: a single server answers
  // PING; a cluster has every slot served ("cluster_state:ok") and each of its masters answers.
  virtual Status CheckReady() { return Ping(); }

  // The calls below turn error replies into errors.
  Status Ping();
  // Nothing when the key does not exist.
  Result<std::optional<std::string>> Get(const std::string& key);
  // ttl zero: no expiry; otherwise the key expires after ttl (millisecond precision).
  Status Set(const std::string& key, const std::string& value,
             std::chrono::milliseconds ttl = std::chrono::milliseconds::zero());
  // True when the key existed.
  Result<bool> Del(const std::string& key);
  Result<bool> Exists(const std::string& key);
  // EVALSHA, falling back to EVAL on NOSCRIPT. In a cluster all keys must share one slot.
  Result<Reply> Eval(const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);
};

// Builds the client `options` ask for: a cluster client over all addresses when the type is
// "CLUSTER" (any case), else a client of the first address. Connections are made on first use.
// Fails only when there is no address.
Result<std::unique_ptr<Client>> NewClient(const ClientOptions& options);

// NewClient and a PING, as start-up needs: "Redis客户端Ping错误: <cause>" when the PING fails.
Result<std::unique_ptr<Client>> Connect(const ClientOptions& options);

}  // namespace ds::redis
