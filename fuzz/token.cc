// Token parsing: arbitrary text as a bearer token, and arbitrary header and claims bytes signed with the
// service's key so the claim decoding behind the signature check is reached too. Also checks that the
// base64url decoder accepts one spelling per byte string.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth/jwt.h"
#include "auth/token_service.h"

namespace {

constexpr char kKey[] = "fuzz-signing-key-0123456789abcdef0123456789";

const ds::auth::TokenService& Service() {
  static const auto* s =
      new ds::auth::TokenService(ds::auth::TokenSettings{"HS512", kKey, 3600, "revoked:"}, nullptr);
  return *s;
}

std::string Sign(const std::string& input, const EVP_MD* md) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, kKey, sizeof(kKey) - 1, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
       &len);
  return ds::auth::Base64UrlEncode(std::string(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // As received.
  (void)Service().Parse(text);

  // Canonical base64url: whatever decodes re-encodes to the same text.
  std::string raw;
  if (ds::auth::Base64UrlDecode(text, &raw) && ds::auth::Base64UrlEncode(raw) != text) std::abort();

  // header NUL claims: a correctly signed token around arbitrary JSON texts.
  size_t nul = text.find('\0');
  std::string header = nul == std::string::npos ? R"({"alg":"HS512","typ":"JWT"})" : text.substr(0, nul);
  std::string claims = nul == std::string::npos ? text : text.substr(nul + 1);
  std::string input = ds::auth::Base64UrlEncode(header) + "." + ds::auth::Base64UrlEncode(claims);
  const EVP_MD* md = size % 3 == 0 ? EVP_sha256() : size % 3 == 1 ? EVP_sha384() : EVP_sha512();
  (void)Service().Parse(input + "." + Sign(input, md));
  (void)Service().Parse(input + "." + Sign(input, EVP_sha512()));
  return 0;
}
