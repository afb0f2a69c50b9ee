/*
 * Turns a token string into claims and issues new tokens. Parse and ParseAsync both go through
 * CheckLocally, which takes the decoded token from Verify and applies the time checks, and they
 * differ only in how they then ask the revocation store. Verify keeps successful results in a
 * cache shared by all callers under a reader/writer lock. Issue writes the same claims that Verify
 * reads back.
 */
#include "auth/token_service.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "auth/jwt.h"
#include "common/errors.h"

namespace ds::auth {
namespace {

// A numeric date claim; absent is fine, a non-number is a decoding failure.
Result<std::optional<double>> NumericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // An absent or null date comes back as an empty optional, and CheckLocally then skips that
  // check.
  if (it == claims.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return Error::Plain(std::string("invalid type for claim ") + name);
  return std::optional<double>{it->get<double>()};
}

// A missing claim and one of another type both read as empty, whereas a date claim of the wrong
// type fails the token.
std::string StringClaim(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TokenService::TokenService(TokenSettings settings, std::shared_ptr<RevocationStore> store,
                           std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)), store_(std::move(store)), clock_(std::move(clock)) {}

Result<TokenService::Verified> TokenService::Verify(const std::string& token) const {
  {
    ReaderLock lock(cache_mu_);
    // The entry is copied out while the lock is held, since another thread may clear the map right
    // afterwards.
    if (auto it = verified_.find(token); it != verified_.end()) return it->second;
  }
  // No lock is held during the decoding, so two threads may verify the same new token at once;
  // emplace then keeps the first entry. Failures return before the insert and are worked out again
  // each time.
  auto decoded = VerifyJwt(token, settings_.signing_key);
  if (!decoded.ok()) return errors::TokenParse(decoded.error().Text());
  const nlohmann::json& claims = decoded->claims;
  Verified v;
  auto exp = NumericDate(claims, "exp");
  auto iat = NumericDate(claims, "iat");
  auto nbf = NumericDate(claims, "nbf");
  for (auto* r : {&exp, &iat, &nbf}) {
    if (!r->ok()) return errors::TokenParse(r->error().Text());
  }
  v.exp = *exp;
  v.iat = *iat;
  v.nbf = *nbf;
  v.claims.user_id = StringClaim(claims, "sub");
  v.claims.project_id = StringClaim(claims, "projectId");
  if (auto c = claims.find("custom"); c != claims.end() && c->is_object()) {
    v.claims.token_type = StringClaim(*c, "tokenType");
  }
  WriterLock lock(cache_mu_);
  if (verified_.size() >= kVerifiedCacheSize) verified_.clear();  // crude bound; refills with live tokens
  verified_.emplace(token, v);
  return v;
}

Result<TokenClaims> TokenService::Parse(const std::string& token) const {
  DS_ASSIGN_OR_RETURN(TokenClaims claims, CheckLocally(token));
  if (store_) {
    auto revoked = store_->Exists(settings_.redis_prefix + token);
    if (!revoked.ok()) return errors::TokenStore(revoked.error().Text());
    if (*revoked) return errors::InvalidToken();
  }
  return claims;
}

void TokenService::ParseAsync(const LoopRef& loop, const std::string& token,
                              const std::function<void(std::optional<Result<TokenClaims>>)>& done) const {
  auto local = CheckLocally(token);
  // With a local failure or no store there is nothing to look up, so `done` runs before this call
  // returns.
  if (!local.ok() || !store_) return done(std::move(local));
  store_->ExistsAsync(loop, settings_.redis_prefix + token,
                      [done, claims = std::move(local).value()](std::optional<Result<bool>> revoked) {
                        if (!revoked) return done(std::nullopt);
                        if (!revoked->ok())
                          return done(Result<TokenClaims>(errors::TokenStore(revoked->error().Text())));
                        if (**revoked) return done(Result<TokenClaims>(errors::InvalidToken()));
                        done(claims);
                      });
}

Result<TokenClaims> TokenService::CheckLocally(const std::string& token) const {
  if (token.empty()) return errors::InvalidToken();
  DS_ASSIGN_OR_RETURN(Verified v, Verify(token));

  // Time checks run on every call: a cached token still expires.
  const double now = std::chrono::duration<double>(clock_->Now().time_since_epoch()).count();
  // Dates are cut to whole seconds: with exp 1000.9 the token is refused from 1000.0 on, and with
  // nbf 1000.9 it is accepted from 1000.0 on. At equality exp refuses, while iat and nbf accept.
  if (v.exp && now >= std::floor(*v.exp)) return errors::TokenParse("token is expired");
  if (v.iat && now < std::floor(*v.iat)) return errors::TokenParse("token used before issued");
  if (v.nbf && now < std::floor(*v.nbf)) return errors::TokenParse("token is not valid yet");
  return v.claims;
}

Result<TokenInfo> TokenService::Issue(const std::string& user_id, const std::string& project_id,
                                      const std::string& token_type) const {
  // Truncating keeps iat and nbf at or before the current time: at 1000.7 both are 1000, so the
  // token passes those checks at once on the same clock.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  TokenInfo info;
  info.expires_at = now + settings_.expired_sec;
  nlohmann::ordered_json claims;
  claims["exp"] = info.expires_at;
  claims["iat"] = now;
  claims["nbf"] = now;
  // An omitted "sub" reads back as an empty user_id, so both sides agree on a token without a
  // user.
  if (!user_id.empty()) claims["sub"] = user_id;
  claims["projectId"] = project_id;
  // The nested braces make an object with one key, the shape Verify expects under "custom".
  claims["custom"] = {{"tokenType", token_type}};
  auto signed_token = SignJwt(claims, settings_.signing_method, settings_.signing_key);
  if (!signed_token.ok()) return errors::TokenSign(signed_token.error().Text());
  info.access_token = std::move(signed_token).value();
  return info;
}

}  // namespace ds::auth
