/*
 * Encrypts secret values for storage with AES-256-GCM and decrypts them again, each bound to a key
 * id and to the place it is stored. KeyRing::Make turns the settings into a list of keys with the
 * current one first. Seal uses that first key and writes its id into the text; Open splits the
 * text, looks the id up among all keys and decrypts with the match, so values sealed under an old
 * key stay readable while that key is listed. The Base64 and splitting helpers serve both
 * directions, and methods after Make only read the ring.
 */
#include "secrets/key_ring.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace ds::secrets {
namespace {

// Part of every stored value and of the data its tag covers: with another prefix, Split rejects
// the values already stored.
constexpr std::string_view kPrefix = "enc:v1:";
constexpr size_t kNonceBytes = 12;
// The tag is stored directly after the ciphertext, inside the same Base64 field.
constexpr size_t kTagBytes = 16;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. '=' gives -1 like any foreign character, so Base64Decode has to deal
// with padding before it asks here.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Accepts 1 to 64 characters. Leaving out ':' keeps an id from shifting the fields in Split, and
// leaving out the line break keeps the separator in AssociatedData unambiguous.
bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The parts of "enc:v1:<id>:<nonce>:<ciphertext>"; false when the text is not of that form.
struct SealedParts {
  // Views into the text given to Split, valid only as long as that text is.
  std::string_view id, nonce, ciphertext;
};
// Checks the form only: the Base64 fields are measured but not decoded, and the key id need not be
// known. *out is written only on success.
bool Split(std::string_view text, SealedParts* out) {
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = text.substr(kPrefix.size());
  const size_t a = rest.find(':');
  if (a == std::string_view::npos) return false;
  const size_t b = rest.find(':', a + 1);
  // Exactly two colons may follow the prefix; a missing or an extra one makes the text not sealed.
  if (b == std::string_view::npos || rest.find(':', b + 1) != std::string_view::npos) return false;
  SealedParts p{rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1)};
  // 12 bytes of nonce are 16 Base64 characters; the ciphertext holds at least the tag.
  if (!ValidId(p.id) || p.nonce.size() != 16 || p.ciphertext.size() < 24) return false;
  *out = p;
  return true;
}

// Seal writes this header and AssociatedData authenticates it, so both have to be built from the
// same id.
std::string Header(std::string_view id) {
  return std::string(kPrefix) + std::string(id);
}

// What the tag authenticates besides the ciphertext: the sealed form's header (so the key id cannot be
// relabelled) and the value's place.
std::string AssociatedData(std::string_view id, std::string_view place) {
  return Header(id) + "\n" + std::string(place);
}

// Lets Seal and Open return early from any step without leaking the cipher context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error SealError(const std::string& why) {
  return Error::New(500, kCodeSealFailed, {{"err", why}}, "密钥值加密失败: " + why);
}

// Reports where the bad value is stored, without quoting the value itself.
Error Malformed(std::string_view place) {
  const std::string where(place);
  return Error::New(400, kCodeMalformed, {{"place", where}}, fmt::format("存储的密钥值格式错误[{}]", where));
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit characters, padding a short last
// group with '='. The single byte "M" (0x4d) gives the sextets 19 and 16, so "TQ==".
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits; one byte yields two
  // characters and "==", two bytes yield three and "=".
  if (const size_t left = bytes.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoding: blanks and line breaks are errors, which is why Make trims a key first. Empty
// text decodes to an empty string.
Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::Plain("not Base64: the length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two positions of the last group; elsewhere '=' falls
      // through to Sextet and is refused.
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen, nothing but '=' may follow, so "TQ=A" fails.
      if (pad > 0 || (s[k] = Sextet(c)) < 0) return Error::Plain("not Base64: an invalid character");
    }
    const unsigned v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    out += static_cast<char>((v >> 16) & 0xff);
    // Each '=' drops one output byte: "TQ==" has pad 2 and gives one byte.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

bool IsSealed(std::string_view text) {
  SealedParts p;
  return Split(text, &p);
}

// The result points into text, so it must not outlive it. Text that is not sealed gives an empty
// view, which no sealed value can have as its id.
std::string_view SealedKeyId(std::string_view text) {
  SealedParts p;
  return Split(text, &p) ? p.id : std::string_view();
}

// Hashes a fixed label followed by the key and keeps the first four digest bytes, giving "k" and
// eight hex digits, which ValidId accepts. The id is stored in sealed values, so a change to the
// label or the format would leave values sealed under a derived id without a matching key.
std::string KeyRing::DerivedId(const std::array<unsigned char, kKeyBytes>& key) {
  // A digest of the key (one-way), short enough to read in a log line.
  static constexpr std::string_view kLabel = "data-source stored secrets key id";
  std::string input(kLabel);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // input holds a copy of the key, so it is wiped before its memory is released.
  OPENSSL_cleanse(input.data(), input.size());
  return fmt::format("k{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// Builds the ring or fails on the first bad setting. No key at all is valid and gives an empty
// ring, with which Seal and Open report errors; old keys or a key id without a current key are
// refused.
Result<KeyRing> KeyRing::Make(const KeySettings& s) {
  // Trims, decodes and checks the length of one key. what names the key in error texts, which
  // never contain the key material.
  auto decode = [](std::string_view b64,
                   const std::string& what) -> Result<std::array<unsigned char, kKeyBytes>> {
    // Surrounding blanks and line ends (a key pasted or read from a file) do not count.
    while (!b64.empty() && std::string_view(" \t\r\n").find(b64.front()) != std::string_view::npos)
      b64.remove_prefix(1);
    while (!b64.empty() && std::string_view(" \t\r\n").find(b64.back()) != std::string_view::npos)
      b64.remove_suffix(1);
    auto raw = Base64Decode(b64);
    if (!raw.ok())
      return Error::Plain(what + " is not Base64 (32 random bytes, e.g. `openssl rand -base64 32`)");
    if (raw->size() != kKeyBytes) {
      // The size is saved first because the message is built after the buffer is wiped.
      const size_t n = raw->size();
      OPENSSL_cleanse(raw->data(), raw->size());
      return Error::Plain(fmt::format("{} holds {} bytes, not 32", what, n));
    }
    std::array<unsigned char, kKeyBytes> out{};
    std::copy(raw->begin(), raw->end(), out.begin());
    OPENSSL_cleanse(raw->data(), raw->size());
    return out;
  };
  KeyRing ring;
  if (s.key.empty()) {
    if (!s.old_keys.empty()) return Error::Plain("存储密钥配置错误: App.Secrets.OldKeys needs a current key");
    if (!s.key_id.empty()) return Error::Plain("存储密钥配置错误: App.Secrets.KeyId is set without a key");
    return ring;
  }
  Key current;
  auto bytes = decode(s.key, "the current key");
  if (!bytes.ok()) return Error::Plain("存储密钥配置错误: " + bytes.error().Text());
  current.bytes = *bytes;
  current.id = s.key_id.empty() ? DerivedId(current.bytes) : s.key_id;
  if (!ValidId(current.id)) {
    return Error::Plain(
        "存储密钥配置错误: App.Secrets.KeyId may hold only letters, digits, '-', '_' and '.'");
  }
  // The current key has to go in first: current_id and Seal take keys_.front().
  ring.keys_.push_back(current);
  for (const auto& entry : s.old_keys) {
    const size_t colon = entry.find(':');
    Key old;
    // An entry without a colon gets an empty id, which ValidId refuses, so the substr below never
    // works with npos.
    old.id = colon == std::string::npos ? std::string() : entry.substr(0, colon);
    if (!ValidId(old.id)) {
      return Error::Plain(
          "存储密钥配置错误: every App.Secrets.OldKeys entry is \"id:base64\" with an id of letters, digits, "
          "'-', '_' and '.'");
    }
    auto b = decode(std::string_view(entry).substr(colon + 1), "the old key " + old.id);
    if (!b.ok()) return Error::Plain("存储密钥配置错误: " + b.error().Text());
    old.bytes = *b;
    // Find returns the first match, so a second key under the same id could never be used. Equal
    // bytes make the entry a harmless repeat, while different bytes are a configuration error.
    if (const Key* same = ring.Find(old.id)) {
      if (same->bytes != old.bytes) {
        return Error::Plain(
            fmt::format("存储密钥配置错误: the key id {} is given two different keys", old.id));
      }
      continue;  // the current key listed once more
    }
    ring.keys_.push_back(old);
  }
  return ring;
}

// Returns a reference, so an empty ring needs a string that outlives the call; otherwise it refers
// to the ring's own first key.
const std::string& KeyRing::current_id() const {
  static const std::string kNone;
  return keys_.empty() ? kNone : keys_.front().id;
}

// The pointer refers into keys_ and is valid only until that vector changes or the ring goes away.
const KeyRing::Key* KeyRing::Find(std::string_view id) const {
  for (const auto& k : keys_) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

bool KeyRing::Knows(std::string_view key_id) const {
  return Find(key_id) != nullptr;
}

std::vector<std::string> KeyRing::ids() const {
  std::vector<std::string> out;
  for (const auto& k : keys_) out.push_back(k.id);
  return out;
}

// The result is the header, the nonce and the ciphertext with its tag, joined by colons. Open
// needs the same place again, so the caller must be able to reproduce it exactly.
Result<std::string> KeyRing::Seal(std::string_view plain, std::string_view place) const {
  if (keys_.empty()) return SealError("no key is configured");
  const Key& key = keys_.front();
  unsigned char nonce[kNonceBytes];
  // GCM must not use a nonce twice with one key, so each call draws a new one; sealing the same
  // text twice therefore gives different results.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return SealError("no random bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const std::string aad = AssociatedData(key.id, place);
  std::string out(plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  // The order is fixed: cipher, nonce length, key and nonce, associated data, plaintext, final,
  // tag. The update with a null output feeds the associated data, and its count in n is
  // overwritten by the next update. For 5 bytes of plaintext n is 5 and m is 0, so the tag lands
  // at offset 5 and out is 21 bytes, or 28 Base64 characters.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, o + n + m) != 1) {
    return SealError("AES-256-GCM failed");
  }
  out.resize(static_cast<size_t>(n + m) + kTagBytes);
  return Header(key.id) + ":" +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), kNonceBytes)) + ":" +
         Base64Encode(out);
}

// Separate error codes tell a malformed text, an id with no configured key and a failed decryption
// apart. Only the key named in the text is tried.
Result<std::string> KeyRing::Open(std::string_view sealed, std::string_view place) const {
  SealedParts p;
  if (!Split(sealed, &p)) return Malformed(place);
  const std::string id(p.id), where(place);
  const Key* key = Find(p.id);
  if (key == nullptr) {
    return Error::New(400, kCodeKeyNotConfigured, {{"keyId", id}, {"place", where}},
                      fmt::format("存储的密钥值[{}]由未配置的密钥[{}]加密(App.Secrets.Key/KeyFile/OldKeys, "
                                  "DS_SECRETS_KEY)",
                                  where, id));
  }
  auto nonce = Base64Decode(p.nonce);
  auto data = Base64Decode(p.ciphertext);
  // Split counted characters, not bytes: 16 characters ending in '=' decode to fewer than 12
  // bytes, so the nonce is measured again.
  if (!nonce.ok() || !data.ok() || nonce->size() != kNonceBytes || data->size() < kTagBytes)
    return Malformed(place);
  // The last 16 bytes are the tag and everything before them is ciphertext.
  const size_t len = data->size() - kTagBytes;
  const std::string aad = AssociatedData(id, place);
  std::string out(len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  auto* in = reinterpret_cast<unsigned char*>(data->data());
  // Mirrors the steps in Seal. The tag is handed over before the final call, because that call
  // compares it; a different place, id, nonce or ciphertext makes it fail.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                        static_cast<int>(len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, in + len) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  if (!opened) {
    // The update has already written plaintext into out before the tag was checked, so it is wiped
    // and not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return Error::New(
        400, kCodeOpenFailed, {{"keyId", id}, {"place", where}},
        fmt::format("存储的密钥值[{}]无法用密钥[{}]解密: 它不是为此记录的此位置加密的(从别处复制而来)"
                    "或已被改动",
                    where, id));
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace ds::secrets
