// The settings of an authorization of type "OAuth2" (its `data`): a standard token endpoint asked for an
// access token with the client credentials grant, or with a stored refresh token. One reader serves the
// check when a group or interface is written (so a missing member is refused at once, naming it) and
// the invocation, so both always agree on what the settings mean. Stateless; thread-safe.
//
//   {"type": "OAuth2", "data": {"grantType": "client_credentials", "tokenUrl":
//   "https://auth.example.com/token",
//    "clientId": "app", "clientSecret": "s3cret", "scopes": ["read"], "audience": "api",
//    "clientAuth": "basic", "extraParams": [{"key": "resource", "value": "https://api.example.com"}]}}
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ds::catalog {

inline constexpr const char* kOAuth2Type = "OAuth2";
inline constexpr const char* kGrantClientCredentials = "client_credentials";
inline constexpr const char* kGrantRefreshToken = "refresh_token";
inline constexpr const char* kClientAuthBasic = "basic";
inline constexpr const char* kClientAuthBody = "body";

// Business codes of the OAuth2 settings and of the token requests made with them.
inline constexpr int kCodeOAuth2Missing = 160030100;      // a required member is missing or empty
inline constexpr int kCodeOAuth2GrantType = 160030101;    // unknown grantType
inline constexpr int kCodeOAuth2ClientAuth = 160030102;   // unknown clientAuth
inline constexpr int kCodeOAuth2Malformed = 160030103;    // a member of the wrong form
inline constexpr int kCodeOAuth2Request = 160030104;      // the token endpoint could not be asked
inline constexpr int kCodeOAuth2Endpoint = 160030105;     // the token endpoint answered an error
inline constexpr int kCodeOAuth2Answer = 160030106;       // the token endpoint's answer is unusable
inline constexpr int kCodeOAuth2Unavailable = 160030107;  // no token client is configured
inline constexpr int kCodeHttpValidateBody = 160030108;   // a validation body that is no "http" group

struct OAuth2Setting {
  std::string grant_type = kGrantClientCredentials;
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::string audience;  // empty: not sent
  std::string client_auth = kClientAuthBasic;
  std::vector<std::pair<std::string, std::string>> extra_params;  // further form parameters, in order
  std::string refresh_token;  // the stored one ("refresh_token" grant only)

  // The settings that decide which token the endpoint hands out: the refresh token is left out, so a
  // rotated one keeps its access token.
  std::string Identity() const;
};

// Reads `data` of an "OAuth2" authorization. A missing member answers 400 naming it under `at` (the
// member's place in the setting, e.g. "setting.authorization.data"), as do an unknown grant type or
// client authentication and members of the wrong form. Values holding a template ("{{...}}") count as
// given; they are read again after templating at invocation.
Result<OAuth2Setting> ReadOAuth2Setting(const nlohmann::json& data, const std::string& at);

// Checks the "OAuth2" authorization of a group's or interface's setting, if it has one.
Status CheckOAuth2InSetting(const nlohmann::json& setting);

}  // namespace ds::catalog
