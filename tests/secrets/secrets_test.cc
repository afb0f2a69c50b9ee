// Stored secrets: the key ring's sealed form and its binding to a place, the key settings it refuses,
// and the sealing of group and interface settings by the same rule the answers mask with.
#include "catalog/secrets.h"

#include <gtest/gtest.h>

#include <regex>

#include "catalog/stored_secrets.h"
#include "secrets/key_ring.h"
#include "secrets/setting_secrets.h"

namespace ds::secrets {
namespace {

using json = nlohmann::json;

// Encodes 32 copies of one byte, the key length that KeyRing::Make accepts; the 31 and 33 byte
// cases further down are refused. Another fill character gives another key.
std::string KeyOf(char fill) {
  return Base64Encode(std::string(32, fill));
}

// Entries of old are written as "id:key" with the key in Base64. An empty id leaves the ring to
// derive one from the key bytes.
KeySettings With(std::string key, std::string id = {}, std::vector<std::string> old = {}) {
  KeySettings s;
  s.key = std::move(key);
  s.key_id = std::move(id);
  s.old_keys = std::move(old);
  return s;
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a refused setting is recorded
// with EXPECT_TRUE and a ring without keys is returned. The calling test then fails without
// reading a missing value.
KeyRing Ring(KeySettings s) {
  auto r = KeyRing::Make(s);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : KeyRing();
}

TEST(Base64Test, RoundTripsEveryLengthAndRefusesOtherText) {
  // Lengths 0 to 39 cover the empty text and all three remainders modulo 3, so endings with no,
  // one and two padding characters are decoded.
  for (size_t n = 0; n < 40; ++n) {
    std::string bytes;
    // The bytes leave the ASCII range at i = 4 (4 * 37 + 11 = 159) and wrap at i = 7 (270 becomes
    // 14), so high bytes must survive the round trip too.
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + 11);
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
  // The text has 16 bytes, one more than a multiple of 3, so the last group holds a single byte
  // and ends in two padding characters.
  EXPECT_EQ(Base64Encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
  // In order: a length that is not a multiple of four, data after padding, three padding
  // characters, a character outside the alphabet, padding in the middle, and padding at the start.
  for (const char* bad : {"abc", "ab=c", "a===", "ab$d", "YQ==YQ==", "=AAA"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(KeyRingTest, SealedValuesOpenOnlyAtTheirPlaceAndUnderTheirKey) {
  const KeyRing ring = Ring(With(KeyOf('a'), "k1"));
  // The second argument is the place: table, record id and member. It is not stored in the sealed
  // text, so Open must be given the same place again.
  auto sealed = ring.Seal("s3cret", "data_group/g1#setting/password");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  // The parts are a fixed prefix with a version, the key id, the nonce and the ciphertext. Sixteen
  // Base64 characters without padding stand for a nonce of 12 bytes.
  EXPECT_TRUE(std::regex_match(*sealed, std::regex("enc:v1:k1:[A-Za-z0-9+/]{16}:[A-Za-z0-9+/]+=*")))
      << *sealed;
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(SealedKeyId(*sealed), "k1");
  EXPECT_NE(*ring.Seal("s3cret", "data_group/g1#setting/password"), *sealed) << "a fresh nonce each time";

  auto opened = ring.Open(*sealed, "data_group/g1#setting/password");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, "s3cret");

  std::string tampered = *sealed;
  const size_t mid = tampered.rfind(':') + 4;  // a byte of the ciphertext, not its padding
  // Swapping between two letters of the alphabet guarantees a real change and keeps the text well
  // formed, so the case reaches the decryption and does not stop at the format check.
  tampered[mid] = tampered[mid] == 'A' ? 'B' : 'A';
  // A second key under another id: the label of a sealed value cannot be swapped either.
  const KeyRing two = Ring(With(KeyOf('b'), "k2", {"k1:" + KeyOf('a')}));
  std::string relabelled = *sealed;
  // "enc:v1:" is seven characters long, so the key id starts at index 7. Ring two knows both ids,
  // so this case fails in opening and not for want of a key.
  relabelled.replace(7, 2, "k2");
  struct Case {
    const char* name;
    // A null pointer selects the ring without keys in the loop below.
    const KeyRing* ring;
    std::string text, place;
    int code;
  };
  const Case cases[] = {
      {"another record", &ring, *sealed, "data_group/g2#setting/password", kCodeOpenFailed},
      {"another member", &ring, *sealed, "data_group/g1#setting/token", kCodeOpenFailed},
      {"another table", &ring, *sealed, "data_interface/g1#setting/password", kCodeOpenFailed},
      {"altered ciphertext", &ring, tampered, "data_group/g1#setting/password", kCodeOpenFailed},
      {"relabelled key id", &two, relabelled, "data_group/g1#setting/password", kCodeOpenFailed},
      {"no keys at all", nullptr, *sealed, "data_group/g1#setting/password", kCodeKeyNotConfigured},
      {"not a sealed text", &ring, "enc:v1:k1:short", "data_group/g1#setting/password", kCodeMalformed},
  };
  const KeyRing none;
  for (const auto& c : cases) {
    auto r = (c.ring ? *c.ring : none).Open(c.text, c.place);
    ASSERT_FALSE(r.ok()) << c.name;
    // The code keeps three causes apart: a value that does not open here, a key that is not
    // configured, and a text that is not in the sealed form.
    EXPECT_EQ(r.error().Code(), c.code) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos);
  }
  // A ring without the value's key names the missing id.
  auto r = Ring(With(KeyOf('c'), "k3")).Open(*sealed, "data_group/g1#setting/password");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), kCodeKeyNotConfigured);
  EXPECT_NE(r.error().Text().find("[k1]"), std::string::npos) << r.error().Text();
}

TEST(KeyRingTest, EarlierKeysOpenButOnlyTheCurrentOneSeals) {
  const KeyRing before = Ring(With(KeyOf('a')));
  // The earlier key has to be listed under the id it sealed with, here its derived one, because a
  // sealed value finds its key by the id it carries.
  const KeyRing after = Ring(With(KeyOf('b'), "", {before.current_id() + ":" + KeyOf('a')}));
  // DerivedId takes the 32 raw bytes that KeyOf('a') encodes, so this shows that the id depends on
  // the key alone and comes out the same in every ring.
  EXPECT_EQ(before.current_id(), KeyRing::DerivedId([] {
              std::array<unsigned char, 32> k;
              k.fill('a');
              return k;
            }()));
  EXPECT_TRUE(std::regex_match(before.current_id(), std::regex("k[0-9a-f]{8}")));
  EXPECT_NE(before.current_id(), after.current_id());
  // The current id comes first, followed by the earlier ones.
  EXPECT_EQ(after.ids(), (std::vector<std::string>{after.current_id(), before.current_id()}));

  auto old_sealed = before.Seal("v", "p");
  ASSERT_TRUE(old_sealed.ok());
  EXPECT_EQ(*after.Open(*old_sealed, "p"), "v");
  EXPECT_EQ(SealedKeyId(*after.Seal("v", "p")), after.current_id());
  EXPECT_FALSE(KeyRing().enabled());
  // Without a key Seal fails; it does not hand the clear text back as if it were sealed.
  EXPECT_FALSE(KeyRing().Seal("v", "p").ok());
}

TEST(KeyRingTest, RefusesMalformedKeySettings) {
  struct Case {
    const char* name;
    KeySettings settings;
    bool ok;
  };
  const std::string k = KeyOf('a');
  // An empty key is accepted on its own, but not beside an id or old keys. An id may be repeated
  // when both entries hold the same key, while two different keys under one id would leave it open
  // which of them a sealed value needs.
  const Case cases[] = {
      {"no key", With(""), true},
      {"a key with a derived id", With(k), true},
      {"a key with blanks around it", With("  " + k + "\n"), true},
      {"an id of its own", With(k, "2024-05.main_1"), true},
      {"the current key listed again as old", With(k, "a", {"a:" + k}), true},
      {"not Base64", With("this is not a key"), false},
      {"31 bytes", With(Base64Encode(std::string(31, 'a'))), false},
      {"33 bytes", With(Base64Encode(std::string(33, 'a'))), false},
      {"an id with a colon", With(k, "a:b"), false},
      {"an id without a key", With("", "a"), false},
      {"old keys without a current key", With("", "", {"a:" + k}), false},
      {"an old key without an id", With(k, "", {k}), false},
      {"an old key that is not Base64", With(k, "", {"old:???"}), false},
      {"one id for two keys", With(k, "a", {"a:" + KeyOf('b')}), false},
  };
  for (const auto& c : cases) {
    auto r = KeyRing::Make(c.settings);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().Text());
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().find(k), std::string::npos) << "a key never reaches an error";
    }
  }
}

// A setting with every kind of secret the rule knows, beside members that are not secrets.
json RichSetting() {
  // Ten values here are secrets that are set. One is a number, to show that its type comes back,
  // and one sits inside a body that is itself JSON text. The empty password must not be counted.
  return json::parse(R"({
    "baseUrl": "https://api.example.com", "password": "pw-1", "timeout": 30,
    "headers": [{"key": "Authorization", "value": "Bearer hdr-1"}, {"key": "X-Api-Key", "value": "hdr-2"},
                {"key": "Accept", "value": "application/json"}],
    "params": {"query": [{"key": "access_token", "value": "q-1"}, {"key": "page", "value": 2}]},
    "authorization": {"type": "APIKey", "data": {"key": "X-Key", "value": "api-1", "addTo": "Header",
      "tokenRequestSetting": {"url": "https://auth.example.com/t", "password": 12345,
        "headers": [{"key": "X-Client", "value": "tr-1"}],
        "body": {"type": "raw", "data": "{\"user\":\"u\",\"pass\":\"tr-2\"}"}}}},
    "nested": {"deeper": {"clientSecret": "cs-1", "api_key": "ak-1", "name": "plain"}},
    "empty": {"password": ""}
  })");
}
// Keep this list and the counts of 10 in the tests below in step with RichSetting. The number is
// listed as text because the search runs over the dumped JSON.
const char* const kSecretTexts[] = {"pw-1",  "hdr-1", "hdr-2", "q-1",  "api-1",
                                    "12345", "tr-1",  "tr-2",  "cs-1", "ak-1"};

TEST(SettingSecretsTest, SealsExactlyWhatAnswersMaskAndOpensBack) {
  const KeyRing ring = Ring(With(KeyOf('a'), "k1"));
  const json original = RichSetting();
  json sealed = original;
  // The table and record id passed here become part of what each value is bound to, so OpenSetting
  // needs the same pair.
  auto counts = SealSetting(ring, sealed, {"data_group", "g1"});
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  EXPECT_EQ(counts->sealed, 10);
  const std::string text = sealed.dump();
  for (const char* secret : kSecretTexts)
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;

  // The one rule: masking changes exactly the members that sealing changed.
  json masked = original;
  catalog::MaskSettingSecrets(masked);
  // flatten gives one JSON pointer per leaf, so the same path can be looked up in the original,
  // the sealed and the masked copy.
  const json leaves = original.flatten();
  for (const auto& [path, value] : leaves.items()) {
    const json::json_pointer at(path);
    const bool was_sealed = sealed[at] != original[at];
    const bool was_masked = masked[at] != original[at];
    EXPECT_EQ(was_sealed, was_masked) << path;
    if (was_sealed) {
      // The whole leaf is sealed, even the request body where only "pass" is secret. A sealed
      // number has become a string, so get<std::string> works for it as well.
      EXPECT_TRUE(IsSealed(sealed[at].get<std::string>())) << path;
    }
  }
  EXPECT_EQ(sealed["baseUrl"], original["baseUrl"]) << "the rest stays readable";
  EXPECT_EQ(sealed["empty"]["password"], "") << "values that are not set stay as they are";
  EXPECT_TRUE(HasSealedSecret(sealed));
  EXPECT_TRUE(catalog::HasMaskedValue(sealed)) << "a sealed value stands for a stored secret";

  json opened = sealed;
  ASSERT_TRUE(OpenSetting(ring, opened, {"data_group", "g1"}).ok());
  EXPECT_EQ(opened, original) << "numbers stay numbers";

  // Sealing again keeps what is sealed; clients may reorder key/value lists.
  json again = sealed;
  // The two headers still open after the swap, so a list entry is bound by its key and not by its
  // index. Putting one header's value under another key is refused in the next test.
  std::swap(again["headers"][0], again["headers"][1]);
  counts = SealSetting(ring, again, {"data_group", "g1"});
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  // Values that are already sealed with the current key are counted as kept and are not sealed a
  // second time.
  EXPECT_EQ(counts->sealed, 0);
  EXPECT_EQ(counts->kept, 10);
  ASSERT_TRUE(OpenSetting(ring, again, {"data_group", "g1"}).ok());
  EXPECT_EQ(again["headers"][0]["value"], "hdr-2");
}

TEST(SettingSecretsTest, ASealedValueMovedElsewhereIsRefused) {
  const KeyRing ring = Ring(With(KeyOf('a'), "k1"));
  json sealed = RichSetting();
  ASSERT_TRUE(SealSetting(ring, sealed, {"data_group", "g1"}).ok());
  struct Case {
    const char* name;
    // Changes the JSON before it is opened. The first two cases leave it alone and change only the
    // record it is read under.
    std::function<void(json&)> move;
    RecordRef record;
  };
  const Case cases[] = {
      {"to another record", [](json&) {}, {"data_group", "g2"}},
      {"to an interface with the same id", [](json&) {}, {"data_interface", "g1"}},
      {"to another header",
       [](json& j) { j["headers"][1]["value"] = j["headers"][0]["value"]; },
       {"data_group", "g1"}},
      {"to another member",
       [](json& j) { j["password"] = j["authorization"]["data"]["value"]; },
       {"data_group", "g1"}},
  };
  for (const auto& c : cases) {
    json moved = sealed;
    c.move(moved);
    json opened = moved;
    Status st = OpenSetting(ring, opened, c.record);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Code(), kCodeOpenFailed) << c.name;
    EXPECT_NE(st.error().Text().find(std::string(c.record.id)), std::string::npos) << st.error().Text();
    // Starts again from the moved copy, since OpenSetting works in place on its argument. Sealing
    // has to check the sealed values it finds, or a misplaced one would be stored and fail only
    // when read.
    json written = moved;
    EXPECT_FALSE(SealSetting(ring, written, c.record).ok()) << c.name << ": a write refuses it too";
  }
}

TEST(SettingSecretsTest, WritesMoveEarlierKeysOnAndNeverSealWithoutAKey) {
  const KeyRing k1 = Ring(With(KeyOf('a'), "k1"));
  const KeyRing k2 = Ring(With(KeyOf('b'), "k2", {"k1:" + KeyOf('a')}));
  json setting = RichSetting();
  ASSERT_TRUE(SealSetting(k1, setting, {"data_interface", "i1"}).ok());
  // The second ring opens each value with its earlier key k1 and seals it again under k2, so one
  // write moves the whole setting to the current key.
  auto counts = SealSetting(k2, setting, {"data_interface", "i1"});
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  EXPECT_EQ(counts->resealed, 10);
  EXPECT_EQ(setting.dump().find("enc:v1:k1:"), std::string::npos);

  const KeyRing none;
  json clear = RichSetting();
  // Without keys a setting in clear text passes through unchanged and the call still succeeds, so
  // a service that has no key configured can store settings.
  ASSERT_TRUE(SealSetting(none, clear, {"data_interface", "i1"}).ok());
  EXPECT_EQ(clear, RichSetting());
  auto refused = SealSetting(none, setting, {"data_interface", "i1"});
  ASSERT_FALSE(refused.ok()) << "a sealed value cannot be written by a service without its key";
  EXPECT_EQ(refused.error().Code(), kCodeKeyNotConfigured);
}

TEST(SettingSecretsTest, NewRecordsNeverCarrySealedValues) {
  const KeyRing ring = Ring(With(KeyOf('a'), "k1"));
  json sealed = {{"password", "p"}};
  ASSERT_TRUE(catalog::SealForStorage(&ring, sealed, "data_group", "g1").ok());
  // A sealed value is bound to its record's id, so one copied into a new record could not be
  // opened there.
  EXPECT_EQ(catalog::RefuseSealedSecrets(sealed).error().Code(), kCodeSealedInNewRecord);
  EXPECT_TRUE(catalog::RefuseSealedSecrets(json{{"password", "p"}}).ok());
  EXPECT_TRUE(catalog::RefuseSealedSecrets(json{{"remark", *ring.Seal("x", "y")}}).ok())
      << "only members that hold secrets count";
}

}  // namespace
}  // namespace ds::secrets
