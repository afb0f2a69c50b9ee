/*
 * Builds and checks compact signed tokens. Signing encodes a header and the claims, joins them
 * with a dot and appends the MAC of that text; verification splits at the dots, decodes the parts
 * and recomputes the MAC over the text as received, so JSON is never re-serialised for the
 * comparison. Both directions meet in Hmac, which works on a copy of a keyed context held per
 * thread. The define must stay above the OpenSSL includes to take effect.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // HMAC_CTX: keyed contexts can be copied cheaply
#include "auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "common/json_text.h"

namespace ds::auth {
namespace {

// The match is exact and case-sensitive. Null means unsupported, which is how VerifyJwt turns away
// "none" or "hs256".
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Keyed HMAC contexts, one per digest, kept per thread: setting a key up (and, in OpenSSL 3, fetching
// the algorithm) costs far more than the MAC of a token, and the key rarely changes.
class HmacCache {
 public:
  ~HmacCache() { Reset(); }
  HMAC_CTX* For(const EVP_MD* md, std::string_view key) {
    // All three contexts carry the same key, so a new key drops them all; each digest is then
    // keyed again on first use.
    if (key != key_) {
      Reset();
      key_ = std::string(key);
    }
    // Slot 2 takes whatever is not SHA-256 or SHA-384, so a further digest in Digest needs its own
    // slot here, or it would share the SHA-512 context.
    int i = md == EVP_sha256() ? 0 : md == EVP_sha384() ? 1 : 2;
    if (!ctx_[i]) {
      HMAC_CTX* c = HMAC_CTX_new();
      // A null key pointer means "keep the old key"; an empty key must still be a key.
      static const unsigned char kEmpty = 0;
      const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
      if (!c || !HMAC_Init_ex(c, k, static_cast<int>(key.size()), md, nullptr)) {
        HMAC_CTX_free(c);
        return nullptr;
      }
      ctx_[i] = c;
    }
    return ctx_[i];
  }

 private:
  void Reset() {
    for (auto*& c : ctx_) {
      HMAC_CTX_free(c);
      c = nullptr;
    }
  }
  std::string key_;
  HMAC_CTX* ctx_[3] = {nullptr, nullptr, nullptr};
};

bool Hmac(const EVP_MD* md, std::string_view key, std::string_view data, std::string* out) {
  static thread_local HmacCache cache;
  HMAC_CTX* base = cache.For(md, key);
  if (!base) return false;
  HMAC_CTX* c = HMAC_CTX_new();
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC_Final ends a context's computation, so the work happens on a copy and the cached one
  // stays ready for the next message.
  bool ok = c && HMAC_CTX_copy(c, base) &&
            HMAC_Update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) &&
            HMAC_Final(c, buf, &len);
  HMAC_CTX_free(c);
  if (!ok) return false;
  out->assign(reinterpret_cast<const char*>(buf), len);
  return true;
}

}  // namespace

// Signing falls back to HS512 for an unknown name, while VerifyJwt refuses an unknown name in a
// header.
std::string NormalizeSigningMethod(std::string_view method) {
  if (method == "HS256" || method == "HS384") return std::string(method);
  return "HS512";
}

std::string Base64UrlEncode(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups of four, an upper bound since no padding is written: 4 bytes reserve
  // 8 characters and use 6.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46, hence
    // "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One leftover byte gives two characters and two leftover bytes give three. The shifts leave the
  // unused low bits zero, as Base64UrlDecode requires.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
  }
  return out;
}

bool Base64UrlDecode(std::string_view in, std::string* out) {
  // Only the canonical spelling decodes: no padding, no length that leaves a lone character, and zero
  // unused bits in the last character. Every byte string then has exactly one accepted text, so a
  // token's text identifies it (revocation is looked up by that text).
  if (in.size() % 4 == 1) return false;
  out->clear();
  out->reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return false;
    // Older bits may fall off the top of the unsigned accumulator; only the lowest `bits` bits are
    // still to be used.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "QQ" leaves four zero bits and decodes to "A"; "QR" leaves 0001 and is refused, though its
  // first eight bits are the same. On false, `out` may already hold decoded bytes.
  return (acc & ((1u << bits) - 1)) == 0;
}

Result<std::string> SignJwt(const nlohmann::ordered_json& claims, std::string_view method,
                            std::string_view key) {
  std::string alg = NormalizeSigningMethod(method);
  nlohmann::ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = alg;
  std::string signing_input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  std::string sig;
  if (!Hmac(Digest(alg), key, signing_input, &sig))
    return Error::Plain("failed to compute the HMAC signature");
  return signing_input + "." + Base64UrlEncode(sig);
}

Result<DecodedJwt> VerifyJwt(std::string_view token, std::string_view key) {
  size_t d1 = token.find('.');
  // Without a first dot the search must not go on: npos + 1 wraps to 0 and would start again at
  // the beginning.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Error::Plain("token contains an invalid number of segments");
  }
  std::string header_raw, claims_raw, sig;
  if (!Base64UrlDecode(token.substr(0, d1), &header_raw))
    return Error::Plain("illegal base64 data in the token header");
  DecodedJwt out;
  out.header = ParseJsonOrDiscarded(header_raw);
  if (!out.header.is_object()) return Error::Plain("the token header is not a JSON object");
  if (!Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1), &claims_raw)) {
    return Error::Plain("illegal base64 data in the token claims");
  }
  out.claims = ParseJsonOrDiscarded(claims_raw);
  if (!out.claims.is_object()) return Error::Plain("the token claims are not a JSON object");
  auto alg = out.header.find("alg");
  if (alg == out.header.end() || !alg->is_string())
    return Error::Plain("signing method (alg) is unspecified");
  out.alg = alg->get<std::string>();
  // The header only picks among the HMAC digests; the key always comes from the caller.
  const EVP_MD* md = Digest(out.alg);
  if (!md) return Error::Plain("unexpected signing method: " + out.alg);
  if (!Base64UrlDecode(token.substr(d2 + 1), &sig))
    return Error::Plain("illegal base64 data in the signature");
  std::string expected;
  // The MAC covers everything before the second dot: for "a.b.c" that is "a.b".
  if (!Hmac(md, key, token.substr(0, d2), &expected))
    return Error::Plain("failed to compute the HMAC signature");
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides;
  // its running time does not show where they differ.
  if (expected.size() != sig.size() || CRYPTO_memcmp(expected.data(), sig.data(), sig.size()) != 0) {
    return Error::Plain("signature is invalid");
  }
  return out;
}

}  // namespace ds::auth
