// OAuth2Tokens: the access tokens of "OAuth2" authorizations (catalog/oauth2_setting.h), obtained from
// the token endpoint with the client credentials or refresh token grant and kept per project, owner
// (the group or interface whose authorization it is) and settings.
//
// One token request at a time per entry (single flight): callers that find no usable token wait for the
// one request under way, bounded by their own deadline. A token is used until its `expires_in` less the
// refresh margin; the first caller past that point fetches the next one while the others keep using the
// old token until it really expires. A token the upstream refused (401) is dropped once, so the retry
// fetches a fresh one. A refresh token the endpoint rotates is used from then on and kept through the
// RefreshTokenStore (the stored setting of its owner), so it survives a restart.
//
// Token requests go through the shared HttpClient (egress policy, deadline, credential headers); client
// secrets and refresh tokens never reach a log line or an error text, also when the endpoint echoes
// them. Token requests block the calling thread: call from a worker. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "catalog/oauth2_setting.h"
#include "common/clock.h"
#include "common/deadline.h"
#include "common/log.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "invoke/http_client.h"
#include "oplog/operation_trace.h"

namespace ds::invoke {

// Whose authorization the settings are: the place a rotated refresh token is written back to.
struct OAuth2Owner {
  enum class Kind { kGroup, kInterface };
  Kind kind = Kind::kInterface;
  std::string id;
};

// Keeps a rotated refresh token in the stored setting of its owner. Implemented by the app over the
// catalogue, whose ordinary change path seals it like every other secret.
class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  // Replaces the owner's stored refresh token by `rotated` when it is one of `replaced` (the tokens the
  // rotation made stale); any other stored token (someone changed it meanwhile) is left as it is.
  virtual Status ReplaceRefreshToken(const Deadline& deadline, const std::string& project,
                                     const OAuth2Owner& owner, const std::set<std::string>& replaced,
                                     const std::string& rotated, const oplog::OperationTrace& trace) = 0;
};

struct OAuth2Options {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<RefreshTokenStore> store;  // null: rotated refresh tokens live in memory only
  std::shared_ptr<const Clock> clock = DefaultClock();
  // Before a token's expiry at which it is refreshed; at most half the token's lifetime.
  std::chrono::seconds refresh_margin{60};
  // Lifetime of a token whose answer gives no expires_in.
  std::chrono::seconds default_lifetime{3600};
  int timeout_sec = 30;  // whole-request bound of one token request (the caller's deadline also applies)
};

// One caller's side of a token request.
struct OAuth2Call {
  Deadline deadline;
  std::string project;
  OAuth2Owner owner;
  log::Context log;
  oplog::OperationTrace trace;  // recorded with a rotated refresh token's write
};

class OAuth2Tokens {
 public:
  explicit OAuth2Tokens(OAuth2Options options);
  OAuth2Tokens(const OAuth2Tokens&) = delete;
  OAuth2Tokens& operator=(const OAuth2Tokens&) = delete;

  // The access token for these settings: the cached one while it is fresh, else a new one.
  Result<std::string> Token(const OAuth2Call& call, const catalog::OAuth2Setting& setting);
  // The upstream refused `token`: it is not handed out again (unless another caller already replaced
  // it, in which case nothing changes).
  void Reject(const OAuth2Call& call, const catalog::OAuth2Setting& setting, const std::string& token);
  // Asks the token endpoint once, past the cache (checking settings). With `adopt` (settings of a stored
  // owner) the answer is kept as if Token had fetched it, a rotated refresh token included; without,
  // nothing is kept and `rotated` tells whether the endpoint replaced the refresh token it was given.
  Status Probe(const OAuth2Call& call, const catalog::OAuth2Setting& setting, bool adopt, bool* rotated);

  // Entries kept (tests and sweeping).
  size_t Size() const;

 private:
  struct Entry {
    std::string access_token;
    Clock::TimePoint fresh_until{};  // handed out until then
    Clock::TimePoint expires_at{};   // usable by others while one caller fetches the next
    bool fetching = false;
    int waiting = 0;
    uint64_t fetches = 0;            // fetches ended so far; waiters watch it change
    std::optional<Error> failure;    // of the last fetch, for the callers that waited on it
    bool failure_retryable = false;  // the fetch ended with its caller's deadline: others try on their own
    // The newest refresh token the endpoint handed out, and those it replaced: a setting still holding
    // one of those (read before the rotation was stored) uses the newest.
    std::string refresh_token;
    std::set<std::string> superseded;
  };
  struct Fetched {
    std::string access_token;
    std::chrono::seconds lifetime{0};
    std::string refresh_token;  // empty: not rotated
  };

  static std::string KeyOf(const OAuth2Call& call, const catalog::OAuth2Setting& setting);
  // The refresh token to send: the newest one known for the entry when the setting holds one it replaced.
  static std::string RefreshTokenFor(const Entry& e, const catalog::OAuth2Setting& setting);
  // Takes a fetched answer into the entry; returns the refresh tokens it replaced when it rotated one
  // (empty otherwise), for storing the new one.
  std::set<std::string> AdoptLocked(Entry& e, const catalog::OAuth2Setting& setting,
                                    const std::string& sent_refresh, const Fetched& f) REQUIRES(mu_);
  void StoreRotated(const OAuth2Call& call, const std::set<std::string>& replaced,
                    const std::string& rotated) const;
  Result<Fetched> Fetch(const Deadline& deadline, const log::Context& log,
                        const catalog::OAuth2Setting& setting, const std::string& refresh_token) const;
  void SweepLocked() REQUIRES(mu_);

  OAuth2Options options_;
  mutable Mutex mu_;
  CondVar fetched_;  // signalled whenever a fetch ends
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace ds::invoke
