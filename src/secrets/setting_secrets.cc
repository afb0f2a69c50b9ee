/*
 * Walks a settings JSON to list the credentials in it, then seals or opens each one in place
 * through a KeyRing. Each place pairs a JSON pointer, which reaches the value, with a path text,
 * which goes only into the associated data. Sealing, opening and checking all repeat the same
 * search, so a stored value is found again only while the search rules stay the same. The spelling
 * of paths must stay the same too, or values already stored no longer open.
 */
#include "secrets/setting_secrets.h"

#include <algorithm>
#include <array>
#include <set>

namespace ds::secrets {
namespace {

using json = nlohmann::json;
using Pointer = json::json_pointer;

// Lower case without "-" and "_", so "X-Api-Key", "api_key" and "apiKey" compare alike.
std::string Normalized(std::string_view name) {
  // Only ASCII letters are folded, by hand, so the result does not depend on the locale; dots,
  // spaces and other bytes stay.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Member names that hold a credential wherever they appear in a record.
bool IsSecretMemberName(std::string_view name) {
  // Entries must be written in normalized form or they never match. The whole name has to match
  // here, unlike the search for parts in IsCredentialName: "token" counts, "tokenType" does not.
  static const std::set<std::string, std::less<>> kNames = {
      "password",   "passwd",          "pwd",          "secret",      "clientsecret", "secretkey",
      "token",      "accesstoken",     "refreshtoken", "idtoken",     "signkey",      "apikey",
      "privatekey", "accesskeysecret", "credential",   "credentials", "cookie",       "sessionid"};
  return kNames.count(Normalized(name)) > 0;
}

// Numbers and booleans count as set, 0 and false included. Containers do not, so ByName goes on
// into an object under a credential name.
bool IsSet(const json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_object() && !v.is_array();
}

// A node's location: its JSON pointer and its path in associated data.
struct Loc {
  // An empty pointer and an empty path are the root, so the first Member("a") gives "/a" for both.
  Pointer at;
  std::string path;

  Loc Member(const std::string& name) const {
    // Escaped as in JSON Pointer, so that a name holding "/" does not read like two levels: "a/b"
    // gives "/a~1b".
    std::string escaped;
    for (char c : name) {
      if (c == '~')
        escaped += "~0";
      else if (c == '/')
        escaped += "~1";
      else
        escaped += c;
    }
    return {at / name, path + "/" + escaped};
  }
  // Entries of key/value lists are named by their key (as the masked round trip matches them).
  Loc Element(const json& list, size_t i) const {
    // The entry with key "X-Token" at index 2 of "/headers" gets the pointer "/headers/2" but the
    // path "/headers[X-Token]". An entry without a key falls back to its index, so its seal is
    // tied to its position.
    const json& e = list[i];
    if (e.is_object()) {
      if (auto k = e.find("key"); k != e.end()) {
        // A key that is not a string takes part as its JSON text: the number 5 gives "[5]".
        std::string key = k->is_string() ? k->get<std::string>() : k->dump();
        std::string escaped;
        // "]" and the backslash are escaped so that the closing bracket stays recognisable within
        // the path.
        for (char c : key) escaped += (c == ']' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return {at / i, path + "[" + escaped + "]"};
      }
    }
    return {at / i, path + "/" + std::to_string(i)};
  }
};

// Collects places by fixed rules first and by name last. Both run over the same tree, so a value
// such as the setting's "password" is often reached twice.
class Finder {
 public:
  std::vector<SecretPlace> places;

  void Add(const Loc& loc) {
    // The pointer decides what is new, not the path: two list entries may share a key and so a
    // path, but never a pointer.
    if (seen_.insert(loc.at.to_string()).second) places.push_back({loc.at, loc.path});
  }

  // A string member that is set.
  void Key(const json& obj, const char* key, const Loc& loc) {
    // Takes strings only; a number under one of these names is left to ByName, which accepts it
    // when the name is on its list.
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      Add(loc.Member(key));
  }

  void Value(const json& v, const Loc& loc) {
    if (IsSet(v)) Add(loc);
  }

  // Every value of a key/value list.
  void Entries(const json& list, const Loc& loc) {
    // Takes values whatever their keys are called, unlike ByName, which needs a key that names a
    // credential.
    if (!list.is_array()) return;
    for (size_t i = 0; i < list.size(); ++i) {
      const json& e = list[i];
      if (!e.is_object()) continue;
      if (auto v = e.find("value"); v != e.end()) Value(*v, loc.Element(list, i).Member("value"));
    }
  }

  // A token request sends its headers, query parameters and body to obtain a token: all of it is a
  // credential.
  void TokenRequest(const json& req, const Loc& loc) {
    // Each part is looked up on its own, so one that is missing or has another type skips only
    // itself.
    if (!req.is_object()) return;
    if (auto h = req.find("headers"); h != req.end()) Entries(*h, loc.Member("headers"));
    if (auto p = req.find("params"); p != req.end() && p->is_object()) {
      if (auto q = p->find("query"); q != p->end()) Entries(*q, loc.Member("params").Member("query"));
    }
    if (auto b = req.find("body"); b != req.end() && b->is_object()) {
      const Loc body = loc.Member("body");
      if (auto d = b->find("data"); d != b->end()) Value(*d, body.Member("data"));
      if (auto ps = b->find("params"); ps != b->end()) Entries(*ps, body.Member("params"));
    }
  }

  void Authorization(const json& auth, const Loc& loc) {
    if (!auth.is_object()) return;
    auto data = auth.find("data");
    if (data == auth.end() || !data->is_object()) return;
    const Loc at = loc.Member("data");
    auto type = auth.find("type");
    // Compared exactly, case included. The flag is needed because "value" is too general a name to
    // count under every type.
    const bool api_key =
        type != auth.end() && type->is_string() && type->get_ref<const std::string&>() == "APIKey";
    Key(*data, "password", at);
    Key(*data, "token", at);
    Key(*data, "signKey", at);
    if (api_key) Key(*data, "value", at);
    // A token request may carry its own credentials.
    if (auto req = data->find("tokenRequestSetting"); req != data->end()) {
      // The request is treated as a setting of its own, so its authorization may hold a further
      // token request; the recursion ends with the nesting of the data.
      const Loc r = at.Member("tokenRequestSetting");
      Setting(*req, r);
      TokenRequest(*req, r);
    }
  }

  void Setting(const json& setting, const Loc& loc) {
    if (!setting.is_object()) return;
    Key(setting, "password", loc);
    if (auto a = setting.find("authorization"); a != setting.end())
      Authorization(*a, loc.Member("authorization"));
    ByName(setting, loc);
  }

  // Members named like credentials, and key/value entries whose key is, anywhere below `j`.
  void ByName(const json& j, const Loc& loc) {
    if (j.is_object()) {
      const auto key = j.find("key");
      // For {"key": "X-Api-Key", "value": "abc"} the normalized key "xapikey" contains "apikey",
      // so "value" is listed although its own name says nothing.
      const bool credential_entry = key != j.end() && key->is_string() && j.contains("value") &&
                                    IsCredentialName(key->get_ref<const std::string&>());
      for (const auto& [k, v] : j.items()) {
        if ((IsSecretMemberName(k) || (credential_entry && k == "value")) && IsSet(v)) {
          Add(loc.Member(k));
        } else {
          // Also reached when the name matches but the value is a container: {"secret": {"token":
          // "x"}} yields "/secret/token".
          ByName(v, loc.Member(k));
        }
      }
    } else if (j.is_array()) {
      for (size_t i = 0; i < j.size(); ++i) ByName(j[i], loc.Element(j, i));
    }
  }

 private:
  std::set<std::string> seen_;
};

}  // namespace

bool IsCredentialName(std::string_view name) {
  // The size must equal the number of parts. One too small does not compile; one too large leaves
  // an empty part at the end, which is found in every name.
  static constexpr std::array<std::string_view, 17> kParts = {
      "auth",     "token",  "apikey", "appkey", "accesskey", "secretkey", "privatekey", "signkey", "secret",
      "password", "passwd", "pwd",    "cookie", "signature", "session",   "credential", "ticket"};
  const std::string n = Normalized(name);
  return std::any_of(kParts.begin(), kParts.end(),
                     [&](std::string_view p) { return n.find(p) != std::string::npos; });
}

std::vector<SecretPlace> FindSettingSecrets(const json& setting) {
  Finder f;
  f.Setting(setting, Loc{});
  // The explicit move is needed: a member of a local object would otherwise be copied on return.
  return std::move(f.places);
}

std::vector<SecretPlace> FindNamedSecrets(const json& j) {
  Finder f;
  f.ByName(j, Loc{});
  return std::move(f.places);
}

// Table "t", id "7" and path "/password" give "t/7#setting/password". This text is bound into each
// seal, so its form must not change while sealed values are stored.
std::string PlaceOf(RecordRef record, std::string_view path) {
  std::string out;
  out.reserve(record.table.size() + record.id.size() + path.size() + 10);
  out.append(record.table).append("/").append(record.id).append("#setting").append(path);
  return out;
}

// Changes the setting value by value. After an error the values before it are already replaced, so
// the setting is fit for storing only on success.
Result<SealCounts> SealSetting(const KeyRing& keys, json& setting, RecordRef record) {
  SealCounts counts;
  for (const auto& p : FindSettingSecrets(setting)) {
    // The list of places is complete before the first change, and only scalars are replaced, so
    // the remaining pointers stay valid.
    json& v = setting[p.at];
    const std::string place = PlaceOf(record, p.path);
    if (v.is_string() && IsSealed(v.get_ref<const std::string&>())) {
      const std::string& sealed = v.get_ref<const std::string&>();
      // Opening proves the value was sealed for this very place; an earlier key's value moves on to
      // the current key while it is written anyway.
      DS_ASSIGN_OR_RETURN(std::string plain, keys.Open(sealed, place));
      if (SealedKeyId(sealed) == keys.current_id()) {
        ++counts.kept;
      } else {
        DS_ASSIGN_OR_RETURN(std::string again, keys.Seal(plain, place));
        // `sealed` refers into v and must not be read after this assignment.
        v = std::move(again);
        ++counts.resealed;
      }
      continue;
    }
    // Comes after the sealed case on purpose: without a key a clear value stays clear, but a
    // sealed one has already ended the call with the error from Open.
    if (!keys.enabled()) continue;
    std::string plain;
    // dump throws on a string that is not valid UTF-8. The error built from it names the place and
    // never the value.
    try {
      plain = v.dump();
    } catch (const std::exception&) {
      const std::string why = "不是UTF-8文本[" + place + "]";
      return Error::New(500, kCodeSealFailed, {{"err", why}}, "密钥值加密失败: " + why);
    }
    DS_ASSIGN_OR_RETURN(std::string sealed, keys.Seal(plain, place));
    v = std::move(sealed);
    ++counts.sealed;
  }
  return counts;
}

// After an error the values before it are already in their clear form, so the setting is then
// partly opened.
Status OpenSetting(const KeyRing& keys, json& setting, RecordRef record) {
  for (const auto& p : FindSettingSecrets(setting)) {
    json& v = setting[p.at];
    if (!v.is_string() || !IsSealed(v.get_ref<const std::string&>())) continue;
    const std::string place = PlaceOf(record, p.path);
    DS_ASSIGN_OR_RETURN(std::string plain, keys.Open(v.get_ref<const std::string&>(), place));
    // The sealed text is the value's JSON form, so numbers stay numbers.
    json value = json::parse(plain, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse gives a discarded value. The error leaves out the opened
    // text, since that is the secret.
    if (value.is_discarded()) {
      return Error::New(400, kCodeMalformed, {{"place", place}}, "存储的密钥值格式错误[" + place + "]");
    }
    v = std::move(value);
  }
  return Ok();
}

bool HasSealedSecret(const json& setting) {
  for (const auto& p : FindSettingSecrets(setting)) {
    // The const lookup cannot add a missing member; it relies on the places coming from this same
    // JSON.
    const json& v = setting[p.at];
    if (v.is_string() && IsSealed(v.get_ref<const std::string&>())) return true;
  }
  return false;
}

}  // namespace ds::secrets
