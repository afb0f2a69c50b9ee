/*
 * Turns the JSON data of an OAuth2 authorization into a typed setting, or into a 400 that names
 * the faulty member by its full path. Members are read one after another and the first fault ends
 * the reading, so one answer reports one fault. Defaults are filled in before the grant type and
 * client authentication are compared, and the grant type decides whether a refresh token is
 * required. CheckOAuth2InSetting finds the authorization inside a whole setting and runs the same
 * reader just for its verdict.
 */
#include "catalog/oauth2_setting.h"

#include <fmt/format.h>

#include <set>

#include "egress/request_text.h"

namespace ds::catalog {
namespace {

using nlohmann::json;

// Form parameters the token request sets itself: one given again in extraParams would be sent twice,
// and which of the two the endpoint reads is up to it.
const std::set<std::string>& ReservedParams() {
  static const std::set<std::string> kNames = {"grant_type", "client_id", "client_secret",
                                               "scope",      "audience",  "refresh_token"};
  return kNames;
}

// The full path, such as "setting.authorization.data.tokenUrl", serves both as the error's field
// and as its "member" argument.
Error MemberError(int code, const std::string& at, const std::string& member, std::string message) {
  const std::string field = at + "." + member;
  return Error::NewWithField(400, code, field, {{"member", field}}, std::move(message));
}

// An absent or null member succeeds and leaves *out as it was, so a default already there
// survives; whether the member had to be given is decided by Required afterwards.
Status Text(const json& data, const char* key, const std::string& at, std::string* out) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return Ok();
  if (!it->is_string())
    return MemberError(kCodeOAuth2Malformed, at, key, fmt::format("OAuth2认证配置{}.{}不是文本", at, key));
  *out = it->get<std::string>();
  return Ok();
}

Status Required(const std::string& value, const std::string& at, const char* key) {
  if (!value.empty()) return Ok();
  return MemberError(kCodeOAuth2Missing, at, key, fmt::format("OAuth2认证配置缺少{}.{}", at, key));
}

// Only the opening braces are looked for; whether the template is well formed is not judged here.
bool IsTemplate(const std::string& s) {
  return s.find("{{") != std::string::npos;
}

bool IsHttpUrl(const std::string& url) {
  auto starts = [&](const char* p) {
    const std::string_view prefix(p);
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

std::string OAuth2Setting::Identity() const {
  // The JSON object sorts its keys, so equal settings give equal text. Scopes and extra parameters
  // are lists and keep their order, so the same scopes in another order give another identity.
  json j = {{"grantType", grant_type},       {"tokenUrl", token_url},      {"clientId", client_id},
            {"clientSecret", client_secret}, {"scopes", scopes},           {"audience", audience},
            {"clientAuth", client_auth},     {"extraParams", extra_params}};
  // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
  // throw here.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<OAuth2Setting> ReadOAuth2Setting(const json& data, const std::string& at) {
  if (!data.is_object()) {
    return Error::NewWithField(400, kCodeOAuth2Missing, at, {{"member", at}},
                               fmt::format("OAuth2认证配置{}为空或不是对象", at));
  }
  OAuth2Setting s;
  DS_RETURN_IF_ERROR(Text(data, "grantType", at, &s.grant_type));
  // An explicit "" in the data overwrites the member's initial value, so the default has to be put
  // back before the comparison. A template is not resolved here and is refused as an unknown grant
  // type.
  if (s.grant_type.empty()) s.grant_type = kGrantClientCredentials;
  if (s.grant_type != kGrantClientCredentials && s.grant_type != kGrantRefreshToken) {
    return MemberError(
        kCodeOAuth2GrantType, at, "grantType",
        fmt::format("OAuth2认证的grantType[{}]无效,只支持client_credentials和refresh_token", s.grant_type));
  }
  DS_RETURN_IF_ERROR(Text(data, "clientAuth", at, &s.client_auth));
  if (s.client_auth.empty()) s.client_auth = kClientAuthBasic;
  if (s.client_auth != kClientAuthBasic && s.client_auth != kClientAuthBody) {
    return MemberError(kCodeOAuth2ClientAuth, at, "clientAuth",
                       fmt::format("OAuth2认证的clientAuth[{}]无效,只支持basic和body", s.client_auth));
  }
  DS_RETURN_IF_ERROR(Text(data, "tokenUrl", at, &s.token_url));
  DS_RETURN_IF_ERROR(Required(s.token_url, at, "tokenUrl"));
  // Line breaks and NUL are refused in templates too; only the scheme test is waived for them, as
  // the scheme may come from the template.
  if (egress::HasLineBreakOrNul(s.token_url) || (!IsTemplate(s.token_url) && !IsHttpUrl(s.token_url))) {
    return MemberError(kCodeOAuth2Malformed, at, "tokenUrl",
                       fmt::format("OAuth2认证配置{}.tokenUrl不是http或https地址", at));
  }
  DS_RETURN_IF_ERROR(Text(data, "clientId", at, &s.client_id));
  DS_RETURN_IF_ERROR(Required(s.client_id, at, "clientId"));
  DS_RETURN_IF_ERROR(Text(data, "clientSecret", at, &s.client_secret));
  DS_RETURN_IF_ERROR(Required(s.client_secret, at, "clientSecret"));
  DS_RETURN_IF_ERROR(Text(data, "audience", at, &s.audience));
  // With the client credentials grant a refreshToken in the data is neither read nor checked, and
  // the field stays empty.
  if (s.grant_type == kGrantRefreshToken) {
    DS_RETURN_IF_ERROR(Text(data, "refreshToken", at, &s.refresh_token));
    DS_RETURN_IF_ERROR(Required(s.refresh_token, at, "refreshToken"));
  }

  // Scopes: a list of texts, or one text of scopes separated by blanks (as the endpoint receives them).
  if (auto it = data.find("scopes"); it != data.end() && !it->is_null()) {
    auto bad = [&] {
      return MemberError(kCodeOAuth2Malformed, at, "scopes",
                         fmt::format("OAuth2认证配置{}.scopes应为文本列表", at));
    };
    if (it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      // Splits at spaces and skips runs of them: in "read  write" b is 0 and e is 4, giving
      // "read"; b then jumps to 6, no further space is found, and the rest, "write", is the last
      // scope.
      for (size_t b = text.find_first_not_of(' '); b != std::string::npos;) {
        const size_t e = text.find(' ', b);
        s.scopes.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        b = e == std::string::npos ? e : text.find_first_not_of(' ', e);
      }
    } else if (it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) return bad();
        // Empty entries are dropped, matching the text form, which cannot yield an empty scope
        // either.
        if (!v.get_ref<const std::string&>().empty()) s.scopes.push_back(v.get<std::string>());
      }
    } else {
      return bad();
    }
  }

  if (auto it = data.find("extraParams"); it != data.end() && !it->is_null()) {
    auto bad = [&](const std::string& why) {
      return MemberError(kCodeOAuth2Malformed, at, "extraParams", why);
    };
    if (!it->is_array()) return bad(fmt::format("OAuth2认证配置{}.extraParams应为键值列表", at));
    for (const auto& e : *it) {
      // Null entries and entries with an empty key are skipped, not refused; an entry without a
      // text key is an error.
      if (e.is_null()) continue;
      if (!e.is_object() || !e.contains("key") || !e["key"].is_string())
        return bad(fmt::format("OAuth2认证配置{}.extraParams应为键值列表", at));
      const std::string key = e["key"].get<std::string>();
      if (key.empty()) continue;
      // The names are compared exactly, including their case.
      if (ReservedParams().count(key) > 0) {
        return bad(fmt::format("OAuth2认证配置{}.extraParams不能设置{},它由认证配置本身决定", at, key));
      }
      const json value = e.value("value", json());
      if (!value.is_null() && !value.is_string() && !value.is_number() && !value.is_boolean())
        return bad(fmt::format("OAuth2认证配置{}.extraParams的{}不是文本", at, key));
      // Form parameters are texts: a string is taken as it is, since dump would add quotes, a
      // missing or null value becomes "", and 5 or true become "5" and "true".
      s.extra_params.emplace_back(key, value.is_string() ? value.get<std::string>()
                                       : value.is_null() ? std::string()
                                                         : value.dump());
    }
  }
  return s;
}

Status CheckOAuth2InSetting(const json& setting) {
  if (!setting.is_object()) return Ok();
  auto auth = setting.find("authorization");
  if (auth == setting.end() || !auth->is_object()) return Ok();
  auto type = auth->find("type");
  // Authorizations of another type, or without a type, pass untouched, as do settings without an
  // authorization object.
  if (type == auth->end() || *type != kOAuth2Type) return Ok();
  auto data = auth->find("data");
  // Absent data is passed on as null, so the reader itself reports it as missing under this path.
  auto read = ReadOAuth2Setting(data == auth->end() ? json() : *data, "setting.authorization.data");
  if (!read.ok()) return read.error();
  return Ok();
}

}  // namespace ds::catalog
