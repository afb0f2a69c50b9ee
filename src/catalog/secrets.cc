/*
 * Keeps stored secrets out of answers and puts them back when a client returns an answer with its
 * masks still in place. Masking overwrites secrets with kMask in the JSON that is about to be
 * sent. On an update, the restore functions first compare the incoming record with the stored one
 * and refuse if its target moved, then copy the stored values over the masks. RefuseSecretColumns
 * guards the remaining way out, query options that would filter, sort, group or project by the
 * setting column.
 */
#include "catalog/secrets.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include "catalog/errors.h"
#include "secrets/setting_secrets.h"

namespace ds::catalog {
namespace {

using json = nlohmann::json;

// Objects and arrays count as not set, while false and 0 count as set; TargetValue treats 0
// separately.
bool IsSet(const json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_object() && !v.is_array();
}

// An empty password stays empty, so the reader of the answer can tell "none stored" from "hidden".
void MaskKey(json& obj, const char* key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) *it = kMask;
}

// The first entry with an equal key wins. The result points into `list` and is valid only as long
// as that list is unchanged.
const json* EntryWithKey(const json& list, const json& key) {
  for (const auto& e : list) {
    if (e.is_object()) {
      auto k = e.find("key");
      if (k != e.end() && *k == key) return &e;
    }
  }
  return nullptr;
}

// The same value for the comparisons of targets: absent, null, "" and 0 all mean "not set".
json TargetValue(const json& obj, const char* key) {
  // Returning nullptr yields a JSON null, so a port of 0 on one side equals an absent port on the
  // other. Types still matter: the text "3306" differs from the number 3306.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !IsSet(*it) || (it->is_number() && it->get<double>() == 0)) return nullptr;
  return *it;
}

// "scheme://authority" of an absolute URL in lower case, "" for a path.
std::string Origin(const json& url) {
  if (!url.is_string()) return {};
  const std::string& u = url.get_ref<const std::string&>();
  size_t scheme = u.find("://");
  if (scheme == std::string::npos) return {};
  // The search starts behind "://" so that its slashes do not end the origin. Without a path,
  // query or fragment, end is npos and the whole text is kept. A port is part of the origin, so
  // adding one counts as a change.
  size_t end = u.find_first_of("/?#", scheme + 3);
  std::string out = u.substr(0, end);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The origins of every "url", "baseUrl" and "tokenUrl" (an OAuth2 endpoint) member below `j`, by their
// place.
void CollectOrigins(const json& j, const std::string& at, std::map<std::string, std::string>* out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      // Only text members are recorded; an object or array under one of these names is walked like
      // the others. Places contain array indexes, for example "/list/0/url".
      if ((k == "url" || k == "baseUrl" || k == "tokenUrl") && v.is_string()) {
        (*out)[at + "/" + k] = Origin(v);
      } else {
        CollectOrigins(v, at + "/" + k, out);
      }
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) CollectOrigins(j[i], at + "/" + std::to_string(i), out);
  }
}

bool OriginsDiffer(const json& a, const json& b) {
  std::map<std::string, std::string> oa, ob;
  CollectOrigins(a, "", &oa);
  CollectOrigins(b, "", &ob);
  // A URL missing on one side counts as a relative one (no origin of its own).
  for (const auto& [at, origin] : oa) {
    // A stored "/v1" against no URL compares "" with "" and is no change, while an absolute URL
    // against none is one.
    auto it = ob.find(at);
    if ((it == ob.end() ? std::string() : it->second) != origin) return true;
  }
  for (const auto& [at, origin] : ob) {
    // The first loop has compared the places found in both, so only those found in `b` alone are
    // left.
    if (!oa.count(at) && !origin.empty()) return true;
  }
  return false;
}

Error SecretTargetChanged(int code) {
  return Field400(code, "setting",
                  "the change moves the record to another target while sending the masked secret \"******\": "
                  "send the secret itself");
}

// Whether a filter, sort, projection or grouping key names the `setting` column.
bool NamesSettingColumn(std::string_view name) {
  // "$setting.password" loses its "$" and is cut at the dot to "setting", which matches;
  // "settings" does not.
  if (!name.empty() && name.front() == '$') name.remove_prefix(1);
  return name.substr(0, name.find('.')) == "setting";
}

// JSON paths of `setting` that hold no secret and that filters use.
bool IsReadablePath(std::string_view name) {
  return name == "setting.driverType";
}

// Descends through operators and lists, so a column inside an "$or" is found too. Only keys are
// taken as column names here; a plain text value equal to "setting" is allowed.
bool FilterUsesSecret(const json& f) {
  if (f.is_object()) {
    for (const auto& [k, v] : f.items()) {
      if (NamesSettingColumn(k) && !IsReadablePath(k)) return true;
      if (FilterUsesSecret(v)) return true;
    }
  } else if (f.is_array()) {
    for (const auto& v : f) {
      if (FilterUsesSecret(v)) return true;
    }
  }
  return false;
}

// Keys, and column references ("$col") among the values, anywhere below `j`.
bool MentionsSetting(const json& j) {
  if (j.is_string()) return NamesSettingColumn(j.get_ref<const std::string&>());
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (NamesSettingColumn(k) || MentionsSetting(v)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (MentionsSetting(v)) return true;
    }
  }
  return false;
}

bool SortUsesSetting(const metadb::SortSpec& s) {
  return std::any_of(s.begin(), s.end(), [](const auto& kv) { return NamesSettingColumn(kv.first); });
}

// Looks at the top-level keys only, where a projection or distinct option names its columns.
bool KeysUseSetting(const json& j) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    if (NamesSettingColumn(k)) return true;
  }
  return false;
}

}  // namespace

bool IsCredentialName(std::string_view name) {
  return secrets::IsCredentialName(name);
}

// The password may sit at the top level or under "setting", and both places are masked.
void MaskDBSettings(json& j) {
  if (!j.is_object()) return;
  MaskKey(j, "password");
  if (auto s = j.find("setting"); s != j.end()) MaskKey(*s, "password");
}

void MaskSettingSecrets(json& setting) {
  // The paths are collected once, before the first value is overwritten.
  for (const auto& p : secrets::FindSettingSecrets(setting)) setting[p.at] = kMask;
}

// Masks the item's own setting and that of the data group embedded in it, then whatever
// FindNamedSecrets still reports anywhere in the item.
void MaskAnswerSecrets(json& item) {
  if (!item.is_object()) return;
  if (auto s = item.find("setting"); s != item.end()) MaskSettingSecrets(*s);
  if (auto g = item.find("dataGroup"); g != item.end() && g->is_object()) {
    if (auto s = g->find("setting"); s != g->end()) MaskSettingSecrets(*s);
  }
  for (const auto& p : secrets::FindNamedSecrets(item)) item[p.at] = kMask;
}

// Walks both trees in step and changes `incoming` in place. Values the client sent in clear are
// kept, so a new secret replaces the stored one.
void RestoreMaskedSecrets(json& incoming, const json& stored) {
  if (incoming.is_object()) {
    for (auto& [k, v] : incoming.items()) {
      if (v.is_string() && v.get<std::string>() == kMask) {
        // Without a stored counterpart the mask stays as it is.
        if (stored.is_object() && stored.contains(k)) v = stored.at(k);
      } else if (stored.is_object() && stored.contains(k)) {
        RestoreMaskedSecrets(v, stored.at(k));
      }
    }
  } else if (incoming.is_array() && stored.is_array()) {
    for (size_t i = 0; i < incoming.size(); ++i) {
      json& e = incoming[i];
      // Entries of a key/value list may be reordered, added or removed: match them by key so a secret
      // never moves to another name.
      if (e.is_object() && e.contains("key")) {
        if (const json* s = EntryWithKey(stored, e["key"])) RestoreMaskedSecrets(e, *s);
      } else if (i < stored.size()) {
        // Entries without a key have nothing but their position to be matched by.
        RestoreMaskedSecrets(e, stored[i]);
      }
    }
  }
}

// Sealed text counts like the mask, so sending either one makes the restore functions compare the
// targets.
bool HasMaskedValue(const json& j) {
  if (j.is_string())
    return j.get_ref<const std::string&>() == kMask || secrets::IsSealed(j.get_ref<const std::string&>());
  if (j.is_object() || j.is_array()) {
    for (const auto& v : j) {
      if (HasMaskedValue(v)) return true;
    }
  }
  return false;
}

// A masked secret may only be reused for the target it was stored with; otherwise a changed host
// would receive a password the client never supplied. The comparison must come before the restore,
// so that a refused request does not leave stored secrets in `incoming`. Without a masked value
// the change is free to move the target.
Status RestoreGroupSecrets(DataGroupSchema& incoming, const DataGroupSchema& stored, int code) {
  if (!HasMaskedValue(incoming.setting)) return Ok();
  // An empty incoming type means "not given" and does not count as a change.
  if (!incoming.type.empty() && incoming.type != stored.type) return SecretTargetChanged(code);
  static constexpr const char* kTargetKeys[] = {"driverType",       "ip",           "port",
                                                "dbName",           "username",     "filePath",
                                                "oracleServerName", "accessDriver", "accessDbq"};
  for (const char* k : kTargetKeys) {
    // Both sides are normalised first, so leaving out a key that was stored as "" or 0 is no
    // change.
    if (TargetValue(incoming.setting, k) != TargetValue(stored.setting, k)) return SecretTargetChanged(code);
  }
  if (OriginsDiffer(incoming.setting, stored.setting)) return SecretTargetChanged(code);
  RestoreMaskedSecrets(incoming.setting, stored.setting);
  return Ok();
}

Status RestoreInterfaceSecrets(DataInterfaceSchema& incoming, const DataInterfaceSchema& stored, int code) {
  if (!HasMaskedValue(incoming.setting)) return Ok();
  // Moving to another data group may change the host behind a relative URL, which the comparison
  // of origins alone would not show. An empty id counts as not given.
  if (!incoming.data_group.id.empty() && incoming.data_group.id != stored.data_group.id) {
    return SecretTargetChanged(code);
  }
  if (OriginsDiffer(incoming.setting, stored.setting)) return SecretTargetChanged(code);
  RestoreMaskedSecrets(incoming.setting, stored.setting);
  return Ok();
}

Status RefuseSecretColumns(const metadb::QueryOption& o, int code) {
  // Each option is searched according to its form: filters by key at any depth, sorts by column,
  // groupings by keys and by texts. "setting.driverType" is exempt in filters only, so sorting by
  // it is refused.
  bool uses = FilterUsesSecret(o.filter) || SortUsesSetting(o.sort) ||
              std::any_of(o.sorts.begin(), o.sorts.end(), SortUsesSetting) || KeysUseSetting(o.project) ||
              MentionsSetting(o.group_by) || MentionsSetting(o.group_fields) || KeysUseSetting(o.distinct);
  if (!uses) return Ok();
  return Field400(code, "query",
                  "the column \"setting\" holds secrets and cannot be used in a query option (only "
                  "\"setting.driverType\" may be filtered on)");
}

}  // namespace ds::catalog
