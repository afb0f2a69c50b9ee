// Compact JWS with HMAC signatures (HS256, HS384, HS512): sign a claims object and verify a token's
// signature. Time claims are checked by the token service, not here. Stateless; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ds::auth {

// "HS256", "HS384"; any other name selects "HS512".
std::string NormalizeSigningMethod(std::string_view method);

// header.payload.signature with the header {"typ": "JWT", "alg": method}.
Result<std::string> SignJwt(const nlohmann::ordered_json& claims, std::string_view method,
                            std::string_view key);

struct DecodedJwt {
  std::string alg;
  nlohmann::json header;
  nlohmann::json claims;
};

// Decodes and verifies. Only HMAC methods are accepted (the header names which one); every failure is
// a plain error whose text is the reason.
Result<DecodedJwt> VerifyJwt(std::string_view token, std::string_view key);

std::string Base64UrlEncode(std::string_view in);
bool Base64UrlDecode(std::string_view in, std::string* out);

}  // namespace ds::auth
