/*
 * Checks the setting of an HTTP group or interface before it is stored and answers the first fault
 * found. The walk covers the method, the addresses, the headers, the query and path parameters and
 * the authorization, and calls itself for a token request nested in the authorization. Members
 * that are absent or of an unexpected JSON type are passed over, so these checks judge text and
 * not the shape of the setting. The OAuth2 check runs last, once the walk has succeeded.
 */
#include "catalog/request_setting_check.h"

#include <fmt/format.h>

#include "catalog/oauth2_setting.h"
#include "egress/request_text.h"

namespace ds::catalog {
namespace {

using nlohmann::json;

// Shared with the invocation's own refusals, so that one code means one fault wherever it is found.
constexpr int kCodeUnsafeText = 160030061;
constexpr int kCodeMethod = 160030062;

bool IsTemplate(const std::string& s) {
  return s.find("{{") != std::string::npos;
}

Status Refuse(const std::string& part) {
  return Error::New(400, kCodeUnsafeText, {{"part", part}},
                    fmt::format("请求的{}含有回车、换行或空字符", part));
}

// Values that are not strings pass: a number or boolean cannot hold a line break.
Status CheckText(const json& v, const std::string& part) {
  if (v.is_string() && egress::HasLineBreakOrNul(v.get_ref<const std::string&>())) return Refuse(part);
  return Ok();
}

// header_names adds the header name grammar; query and path parameter names are only checked for
// line breaks and NUL.
Status CheckKeyValues(const json& list, const std::string& part, bool header_names) {
  if (!list.is_array()) return Ok();
  for (const json& e : list) {
    if (!e.is_object()) continue;
    if (auto k = e.find("key"); k != e.end() && k->is_string()) {
      const std::string& name = k->get_ref<const std::string&>();
      // Comes before the template test below, so a name such as "{{x}}" followed by a line break
      // is still refused.
      if (egress::HasLineBreakOrNul(name)) return Refuse(part + "名称");
      if (header_names && !IsTemplate(name) && !name.empty() && !egress::IsHeaderName(name)) {
        return Error::New(400, kCodeUnsafeText, {{"part", part + "名称"}},
                          "请求头名称不是合法的名称: " + name);
      }
    }
    if (auto v = e.find("value"); v != e.end()) DS_RETURN_IF_ERROR(CheckText(*v, part));
  }
  return Ok();
}

Status CheckRequest(const json& s, int depth) {
  if (!s.is_object() || depth > 8) return Ok();
  if (auto m = s.find("method"); m != s.end() && m->is_string()) {
    const std::string& method = m->get_ref<const std::string&>();
    // Checked first so that a line break gives the unsafe text code and not the method code. An
    // empty method passes.
    if (egress::HasLineBreakOrNul(method)) return Refuse("方法");
    if (!method.empty() && !IsTemplate(method) && !egress::AllowedMethod(method)) {
      return Error::New(400, kCodeMethod, {{"method", method}},
                        fmt::format("请求方法{}不被允许,只支持{}", method, egress::kAllowedMethods));
    }
  }
  for (const char* key : {"url", "baseUrl"}) {
    if (auto u = s.find(key); u != s.end()) DS_RETURN_IF_ERROR(CheckText(*u, "地址"));
  }
  if (auto h = s.find("headers"); h != s.end()) DS_RETURN_IF_ERROR(CheckKeyValues(*h, "请求头", true));
  if (auto p = s.find("params"); p != s.end() && p->is_object()) {
    if (auto q = p->find("query"); q != p->end()) DS_RETURN_IF_ERROR(CheckKeyValues(*q, "查询参数", false));
    if (auto q = p->find("path"); q != p->end()) DS_RETURN_IF_ERROR(CheckKeyValues(*q, "路径参数", false));
  }
  // The authorization's own request (token endpoints) is an outbound request too; API keys added as a
  // header end up in the header block.
  if (auto a = s.find("authorization"); a != s.end() && a->is_object()) {
    if (auto d = a->find("data"); d != a->end() && d->is_object()) {
      // Without addTo the default is null, which does not equal "Header", so key and value are
      // checked only when they go into a header.
      if (d->value("addTo", json()) == "Header") {
        if (auto k = d->find("key"); k != d->end()) DS_RETURN_IF_ERROR(CheckText(*k, "请求头名称"));
        if (auto v = d->find("value"); v != d->end()) DS_RETURN_IF_ERROR(CheckText(*v, "请求头"));
      }
      // A token request has the same members as a request, so the same walk serves it.
      if (auto t = d->find("tokenRequestSetting"); t != d->end())
        DS_RETURN_IF_ERROR(CheckRequest(*t, depth + 1));
    }
  }
  return Ok();
}

}  // namespace

Status CheckStoredRequestSetting(const json& setting) {
  DS_RETURN_IF_ERROR(CheckRequest(setting, 0));
  return CheckOAuth2InSetting(setting);
}

}  // namespace ds::catalog
