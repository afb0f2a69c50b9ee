/*
 * Turns one call of a configured HTTP interface into an outbound request and its answer into the
 * call's output. Invoke prepares the input, renders the authorization and settings as templates,
 * lets Authorize produce headers, parameters or variables, then builds the request and hands it to
 * Exchange. Authorize may first go through FetchToken, which sends a request of its own by way of
 * Send. The order matters: credentials are worked out first because they can add variables that
 * the rest of the setting's templates read. The group's shared headers go along when the target
 * has the same origin as the group's base URL. Cached tokens are shared state, keyed by project
 * and by the id of the group or interface that owns the authorization.
 */
#include "invoke/http_invocation.h"

#include <fmt/format.h>
#include <strings.h>

#include <cmath>

#include "catalog/oauth2_setting.h"
#include "catalog/secrets.h"
#include "egress/request_text.h"
#include "invoke/detail/steps.h"
#include "script/errors.h"
#include "tmpl/convert.h"
#include "tmpl/value_text.h"

namespace ds::invoke {
namespace {

using detail::Dump;
using detail::ScriptOf;
using detail::Wrap;
using nlohmann::json;

// Error::New400 and Wrap attach these codes to failures, so a caller can tell a bad setting from a
// failed template, script or send.
constexpr int kAuthTemplate = 160030011, kAuthSetting = 160030012, kHeadersTemplate = 160030013,
              kHeadersSetting = 160030014, kParentMissing = 160030015, kParentTemplate = 160030016,
              kParentSetting = 160030017, kApiKey = 160030018, kBearer = 160030019, kBearerCached = 160030020,
              kBearerRequest = 160030022, kBearerScript = 160030023, kBearerNoScript = 160030024,
              kBearerNoRequest = 160030025, kBearerEmpty = 160030026, kBasic = 160030027, kSign = 160030028,
              kSignNoKey = 160030029, kSignScript = 160030030, kDynamic = 160030031,
              kDynamicCached = 160030032, kDynamicRequest = 160030034, kDynamicScript = 160030035,
              kDynamicEmpty = 160030036, kVariables2 = 160030037, kSettingTemplate = 160030038,
              kGroupSetting = 160030039, kIfaceSetting = 160030040, kSend = 160030041,
              kOutputScript = 160030042, kOutputJson = 160030044;

// The value stays JSON until the request is built, so a template result keeps its type up to
// ValueText.
struct KV {
  std::string key;
  json value;
};

// The readers below follow the JSON forms of the settings: a member of the wrong type is an error,
// a missing or null member leaves the default.
Status ReadText(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::Plain(fmt::format("字段{}不是文本", key));
  *out = it->get<std::string>();
  return Ok();
}

// Accepts a float that holds a whole number: 30.0 reads as 30, while 30.5 is an error. On an error
// or a missing member *out keeps its earlier value.
Status ReadInt(const json& obj, const char* key, int* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    *out = it->get<int>();
    return Ok();
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The bound keeps the cast inside the range of int, where converting a larger double would be
    // undefined behaviour.
    if (std::floor(d) == d && std::abs(d) < 2e9) {
      *out = static_cast<int>(d);
      return Ok();
    }
  }
  return Error::Plain(fmt::format("字段{}不是整数", key));
}

// Reads a list of key and value objects in order, duplicates included. Null stands for an empty
// list and null entries are skipped, so [{"key":"a","value":1}, null] gives one entry. An entry
// without a key gets an empty key, and one without a value gets a null value.
Result<std::vector<KV>> ReadKVList(const json& j, const char* what) {
  std::vector<KV> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Error::Plain(fmt::format("{}不是键值列表", what));
  for (const auto& e : j) {
    if (e.is_null()) continue;
    if (!e.is_object()) return Error::Plain(fmt::format("{}不是键值列表", what));
    KV kv;
    DS_RETURN_IF_ERROR(ReadText(e, "key", &kv.key));
    if (auto it = e.find("value"); it != e.end()) kv.value = *it;
    out.push_back(std::move(kv));
  }
  return out;
}

Result<std::vector<KV>> MemberKVList(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::vector<KV>{} : ReadKVList(*it, key);
}

// An empty type means no authorization is configured; Authorize then adds no credential.
struct Auth {
  std::string type;
  json data;  // null when absent
};

Result<Auth> ReadAuth(const json& j) {
  Auth a;
  if (j.is_null()) return a;
  if (!j.is_object()) return Error::Plain("认证配置不是对象");
  DS_RETURN_IF_ERROR(ReadText(j, "type", &a.type));
  if (auto it = j.find("data"); it != j.end()) a.data = *it;
  return a;
}

// Describes both an interface's own request and a token request nested in an authorization. A
// timeout of 0 or less becomes 30 seconds in BuildRequest; expire is the cache life in seconds
// that FetchToken gives a token.
struct HttpSetting {
  std::string method;
  std::string url;
  int timeout = 0;
  std::vector<KV> query;
  std::vector<KV> path;
  std::vector<KV> headers;
  json body;  // null: none
  std::string input_script;
  std::string output_script;
  int expire = 0;
};

// Null gives the defaults. Any member of the wrong form fails the whole read, so a malformed
// setting is reported before its request is sent.
Result<HttpSetting> ReadHttpSetting(const json& j) {
  HttpSetting s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Error::Plain("接口配置不是对象");
  DS_RETURN_IF_ERROR(ReadText(j, "method", &s.method));
  DS_RETURN_IF_ERROR(ReadText(j, "url", &s.url));
  DS_RETURN_IF_ERROR(ReadInt(j, "timeout", &s.timeout));
  DS_RETURN_IF_ERROR(ReadInt(j, "expire", &s.expire));
  DS_RETURN_IF_ERROR(ReadText(j, "inputScript", &s.input_script));
  DS_RETURN_IF_ERROR(ReadText(j, "outputScript", &s.output_script));
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error::Plain("字段params不是对象");
    DS_ASSIGN_OR_RETURN(s.query, MemberKVList(*it, "query"));
    DS_ASSIGN_OR_RETURN(s.path, MemberKVList(*it, "path"));
  }
  DS_ASSIGN_OR_RETURN(s.headers, MemberKVList(j, "headers"));
  if (auto it = j.find("body"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error::Plain("字段body不是对象");
    // Scratch text: these two reads check the types of the members, and EncodeBody takes the
    // values from the stored body later.
    std::string t;
    DS_RETURN_IF_ERROR(ReadText(*it, "type", &t));
    DS_RETURN_IF_ERROR(ReadText(*it, "format", &t));
    // Parsed for its form alone and then dropped; EncodeBody reads the list again when it encodes
    // a form.
    if (auto params = MemberKVList(*it, "params"); !params.ok()) return params.error();
    s.body = *it;
  }
  return s;
}

// The group's settings as read for an invocation; only their form is checked here, the shared
// headers come from their templated copy.
Status CheckGroupSetting(const json& j) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Error::Plain("分组配置不是对象");
  std::string s;
  DS_RETURN_IF_ERROR(ReadText(j, "baseUrl", &s));
  DS_RETURN_IF_ERROR(ReadText(j, "inputScript", &s));
  DS_RETURN_IF_ERROR(ReadText(j, "outputScript", &s));
  if (auto headers = MemberKVList(j, "headers"); !headers.ok()) return headers.error();
  return Ok();
}

// The request an HttpSetting describes (without its body, which is encoded when sending). Path
// parameters are percent-encoded: a value stays inside the one segment it was meant for.
OutboundRequest BuildRequest(const HttpSetting& s, const Deadline& deadline) {
  // The URL may still be a bare path here, and no authorization is applied yet: callers add the
  // base URL and credentials afterwards.
  OutboundRequest r;
  r.method = s.method.empty() ? "GET" : s.method;
  r.timeout_sec = s.timeout > 0 ? s.timeout : 30;
  r.deadline = deadline;
  // Names compare without case, so of two entries that differ in case the later value wins under
  // the first spelling. SetHeader differs in that it takes the new spelling.
  for (const auto& h : s.headers) r.headers[h.key] = tmpl::ValueText(h.value);
  for (const auto& q : s.query) r.query[q.key] = tmpl::ValueText(q.value);
  std::vector<std::pair<std::string, std::string>> path;
  for (const auto& p : s.path) path.emplace_back(p.key, tmpl::ValueText(p.value));
  r.url = egress::SubstitutePath(s.url, path);
  return r;
}

// Whether `url` goes to the origin of the group's base URL: the group's credentials and shared
// headers go nowhere else.
bool SameOriginAsGroup(const std::string& base_url, const std::string& url) {
  const auto group = egress::OriginOf(base_url);
  const auto target = egress::OriginOf(url);
  // If either URL yields no origin the answer is false, so an unreadable address counts as foreign
  // and gets none of the shared headers.
  return group && target && *group == *target;
}

// Marks every header and parameter that carries a credential, so that a redirect to another origin
// drops them.
void MarkCredentials(OutboundRequest& r, const std::set<std::string>& secret_names) {
  // A name is marked when the authorization step declared it secret or when the name itself is a
  // known credential name. It must run after the last credential is set, because it looks at the
  // headers and parameters present at that moment.
  for (const auto& [name, value] : r.headers) {
    if (secret_names.count(name) > 0 || catalog::IsCredentialName(name)) r.credential_headers.push_back(name);
  }
  for (const auto& [name, value] : r.query) {
    if (secret_names.count(name) > 0 || catalog::IsCredentialName(name)) r.credential_query.push_back(name);
  }
}

void SetHeader(HeaderMap& headers, const std::string& name, std::string value) {
  // Erase first so that the new spelling of the name is the one sent.
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

// A URL that does not begin with "http" is a path under the group's base URL.
std::string WithBase(const std::string& base, const std::string& url) {
  // No separator is inserted: a base ending in "/api" with "/users" ends in "/api/users". An empty
  // url gives the base itself, and an empty base leaves the path as it is.
  return url.rfind("http", 0) == 0 ? url : base + url;
}

// Turns a script's result or a configured value into header or parameter text. Null becomes empty
// text, which Authorize refuses as a bearer or dynamic token, and binary results are taken byte
// for byte.
std::string TokenText(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  return tmpl::ValueText(v);
}

std::string Masked(const std::string& name, const std::string& value, const std::set<std::string>& secrets) {
  return secrets.count(name) > 0 || catalog::IsCredentialName(name) ? catalog::kMask : value;
}

// The request as logged: credentials masked.
std::string LogForm(const OutboundRequest& r, const json& body, const std::set<std::string>& secrets,
                    bool secret_body) {
  json j = json::object();
  j["Method"] = r.method;
  j["Url"] = r.url;
  j["Timeout"] = r.timeout_sec;
  json params = json::object(), headers = json::object();
  for (const auto& [k, v] : r.query) params[k] = Masked(k, v, secrets);
  for (const auto& [k, v] : r.headers) headers[k] = Masked(k, v, secrets);
  j["Params"] = params;
  j["Headers"] = headers;
  if (r.basic_auth) j["Auth"] = {{"Username", r.basic_auth->user}, {"Password", catalog::kMask}};
  // With secret_body the whole body is masked, since a token request can carry a client secret in
  // any field. A null body stays null, so the log still shows that there was none.
  j["Body"] = secret_body && !body.is_null() ? json(catalog::kMask) : body;
  return Dump(j);
}

// Builds the form text through a map, so a=1, b=x, a=2 becomes "a=2&b=x".
std::string FormEncode(const std::vector<KV>& params) {
  std::string out;
  std::map<std::string, std::string> fields;  // a later entry wins; sent in name order
  for (const auto& p : params) fields[p.key] = tmpl::ValueText(p.value);
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += egress::FormEscape(k) + "=" + egress::FormEscape(v);
  }
  return out;
}

// Encodes the body by its type into the request, setting its content type.
Status EncodeBody(const log::Context& lc, const json& body, OutboundRequest& r) {
  if (!body.is_object()) return Ok();
  // The member is first fetched as JSON because value("type", "") throws when the stored member is
  // not a string. A type of another kind becomes empty text, matches no branch below and leaves
  // the request without a body.
  const std::string type = body.value("type", json("")).is_string() ? body.value("type", "") : "";
  const json data = body.contains("data") ? body["data"] : json();
  auto text_body = [&](const char* content_type) -> Status {
    // Null counts as not a string, so these raw formats fail without data, whereas JSON below
    // accepts its absence.
    if (!data.is_string()) return Error::Plain(fmt::format("格式 {} 请求体非字符串", content_type));
    SetHeader(r.headers, "Content-Type", content_type);
    r.body = data.get<std::string>();
    return Ok();
  };
  if (type == "raw") {
    const std::string format = body.value("format", json("")).is_string() ? body.value("format", "") : "";
    if (format == "XML") return text_body("application/xml");
    if (format == "HTML" || format == "Text") return text_body("text/html");
    if (format == "JavaScript") return text_body("application/javascript");
    if (format == "JSON") {
      // Text is sent exactly as configured, without checking that it parses as JSON; other values
      // are serialized. Null data sends no body, yet the content type is still set.
      SetHeader(r.headers, "Content-Type", "application/json");
      if (data.is_string()) {
        r.body = data.get<std::string>();
      } else if (!data.is_null()) {
        r.body = Dump(data);
      }
      return Ok();
    }
    return Error::Plain("字段body raw格式未找到");
  }
  if (type == "none") {
    log::Info(lc, "body none");
  } else if (type == "binary") {
    log::Info(lc, "暂无Binary实现");
  } else if (type == "form-data" || type == "x-www-form-urlencoded") {
    auto params = body.contains("params") ? ReadKVList(body["params"], "params") : std::vector<KV>{};
    if (!params.ok()) return params.error();
    // An empty list leaves both the body and the content type unset.
    if (!params->empty()) {
      SetHeader(r.headers, "Content-Type", "application/x-www-form-urlencoded");
      r.body = FormEncode(*params);
    }
  }
  // An unknown type ends here too and is sent without a body, unlike an unknown raw format, which
  // is an error.
  return Ok();
}

// Picks out the refusals that HttpClient makes on its own checks. Invoke returns these unwrapped,
// so their codes reach the caller instead of the general send failure.
bool IsClientRefusal(const Error& e) {
  const int code = e.Code();
  return code == kCodeEgressRefused || code == kCodeUnsafeRequestText || code == kCodeMethodNotAllowed;
}

}  // namespace

// Reads a hop count, ignoring blanks and tabs at both ends: " 2 " gives 2 and empty text gives 0.
// Anything that is not a plain number, such as "-1" or "1,2", gives 1048576, far above the default
// limit of 3, so a garbled count reads as too many hops and not as none.
int ReadHops(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return 0;
  int n = 0;
  for (char c : text) {
    // Testing n before multiplying bounds it: the largest n let through is 1000, which can grow to
    // 10009, and a further digit then returns the large value. The int therefore cannot overflow
    // however long the text is.
    if (c < '0' || c > '9' || n > 1000) return 1 << 20;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Decides which of the upstream's headers go back to the caller. Left out are those that describe
// one connection or the upstream's own message framing, which is wrong once a script has replaced
// the body, and those by which an upstream would set cookies or browser policy for this service's
// origin.
bool IsRelayedHeader(const std::string& name) {
  // The lengths must match as well, so "TE" excludes that header alone and not others that begin
  // with the same letters.
  auto is = [&](std::string_view n) {
    return name.size() == n.size() && strncasecmp(name.data(), n.data(), n.size()) == 0;
  };
  auto starts = [&](std::string_view p) {
    return name.size() >= p.size() && strncasecmp(name.data(), p.data(), p.size()) == 0;
  };
  return !(is("Set-Cookie") || is("Set-Cookie2") || starts("Access-Control-") ||
           is("Strict-Transport-Security") || is("Content-Length") || is("Connection") || is("Keep-Alive") ||
           is("Transfer-Encoding") || is("TE") || is("Trailer") || is("Upgrade") ||
           is("Proxy-Authenticate") || is("Proxy-Connection") || is("Alt-Svc") || is("Clear-Site-Data") ||
           is("Content-Security-Policy") || is("X-Content-Type-Options"));
}

// Writes the variables into an object, replacing members of the same name, and into each object of
// an array. Merging {"a":2} into [{"a":1}, 5] gives [{"a":2}, 5]: scalars are untouched, and
// objects nested inside an object are not entered.
void MergeVariables(json& data, const json& variables) {
  if (data.is_object()) {
    for (const auto& [k, v] : variables.items()) data[k] = v;
  } else if (data.is_array()) {
    for (auto& e : data) MergeVariables(e, variables);
  }
}

// Lets FetchToken serve bearer and dynamic tokens alike while each reports failures with its own
// codes and messages.
struct HttpInvocation::TokenCodes {
  int missing_request;
  const char* missing_request_message;
  int request;
  int script;
  int missing_script;  // 0: without a script the body's text is the token
  const char* missing_script_message;
};

HttpInvocation::HttpInvocation(HttpInvocationDeps deps) : deps_(std::move(deps)) {}

// Sends one request and returns the answer whatever its HTTP status, so that Invoke can see a 401
// and retry. It takes the request by value because it adds the body, the credential marks and the
// hop header; a caller that wants to send again must keep its own copy.
Result<InboundResponse> HttpInvocation::Exchange(const InvokeRequest& req, OutboundRequest out,
                                                 const json& body, const std::set<std::string>& secret_names,
                                                 bool secret_body) {
  // Logged before the body is encoded, so the body appears as configured and a content type set by
  // the encoding is not shown.
  if (log::Enabled(log::Level::kDebug))
    log::Debug(req.log, "请求配置: {}", LogForm(out, body, secret_names, secret_body));
  DS_RETURN_IF_ERROR(EncodeBody(req.log, body, out));
  MarkCredentials(out, secret_names);
  // Counted on every request that leaves, so a chain that comes back here is seen and stopped.
  SetHeader(out.headers, kHopHeader, std::to_string(req.hops + 1));
  // Checked here because a missing client is a configuration matter; the result is an error and
  // not a null dereference.
  if (!deps_.client) return Error::Plain("发送请求错误,HTTP客户端未配置");
  DS_ASSIGN_OR_RETURN(InboundResponse resp, deps_.client->Send(out));
  log::Debug(req.log, "请求响应: {}", resp.status);
  return resp;
}

namespace {

// Turns an answer with status 400 or above into an error whose text is the body trimmed of white
// space; a body of blanks adds nothing to the message. Lower statuses pass through, including a
// redirect that was not followed.
Result<InboundResponse> FailedStatus(Result<InboundResponse> resp) {
  if (!resp.ok()) return resp;
  if (resp->status >= 400) {
    std::string text = resp->body;
    const auto b = text.find_first_not_of(" \t\r\n");
    const auto e = text.find_last_not_of(" \t\r\n");
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    return Error::Plain("http接口响应错误," + text);
  }
  return resp;
}

}  // namespace

// For callers with no use for a failed answer, such as FetchToken, to which any status from 400 up
// means there is no token.
Result<InboundResponse> HttpInvocation::Send(const InvokeRequest& req, OutboundRequest out, const json& body,
                                             const std::set<std::string>& secret_names, bool secret_body) {
  return FailedStatus(Exchange(req, std::move(out), body, secret_names, secret_body));
}

// Sends the configured token request and takes the token from the answer, either through the
// output script or as the plain body. The result may be empty; Authorize checks for that after the
// call.
Result<std::string> HttpInvocation::FetchToken(const InvokeRequest& req, const std::string& owner,
                                               const std::string& base_url, const HeaderMap& shared_headers,
                                               const json& token_request, const json& data,
                                               const TokenCodes& codes) {
  if (!token_request.is_object()) return Error::New400(codes.missing_request, codes.missing_request_message);
  auto setting = ReadHttpSetting(token_request);
  if (!setting.ok()) return Wrap(setting.error(), codes.request, "认证Token请求失败");
  // Checked before anything is sent, so a bearer setting without a script costs no request.
  // Dynamic tokens pass 0 here and may do without one.
  if (codes.missing_script != 0 && setting->output_script.empty())
    return Error::New400(codes.missing_script, codes.missing_script_message);
  OutboundRequest out = BuildRequest(*setting, req.ctx);
  out.url = WithBase(base_url, out.url);
  // The token endpoint may lie elsewhere, so the shared headers are added only when it has the
  // group's origin. They are set after the request's own headers and replace those of the same
  // name.
  if (SameOriginAsGroup(base_url, out.url)) {
    for (const auto& [k, v] : shared_headers) SetHeader(out.headers, k, v);
  }
  // Everything a token request sends is a credential (client secrets, passwords).
  std::set<std::string> secrets;
  for (const auto& [k, v] : out.headers) secrets.insert(k);
  for (const auto& [k, v] : out.query) secrets.insert(k);
  auto resp = Send(req, std::move(out), setting->body, secrets, true);
  if (!resp.ok()) return Wrap(resp.error(), codes.request, "认证Token请求失败");
  std::string token;
  if (setting->output_script.empty()) {
    token = resp->body;
  } else {
    // The script gets the raw bytes as its first argument, since the body need not be valid UTF-8
    // text, and the call's data as its second.
    json bytes = json::binary(std::vector<std::uint8_t>(resp->body.begin(), resp->body.end()));
    auto r = deps_.scripts ? deps_.scripts->Run(setting->output_script, {bytes, data}, req.ctx)
                           : Result<json>(Error::Plain("no script runner"));
    if (!r.ok()) return Wrap(r.error(), codes.script, "认证Token后置脚本执行错误");
    token = TokenText(*r);
  }
  // An expire of 0 or less means the token is not cached and each call that needs one fetches it
  // again. The key is project and owner, so the interfaces that use a group's authorization share
  // its token.
  if (setting->expire > 0 && deps_.tokens) {
    deps_.tokens->Set(req.project, owner, token, std::chrono::seconds(setting->expire));
  }
  return token;
}

// Produces what the authorization type adds to the request, starting from the shared headers. The
// owner is the group's id for inherited authorization and the interface's id otherwise; it names
// the cached token. An empty or unknown type falls through every branch and returns the shared
// headers alone.
Result<AuthorizationData> HttpInvocation::Authorize(const InvokeRequest& req, const std::string& owner,
                                                    const std::string& base_url,
                                                    const HeaderMap& shared_headers, const std::string& type,
                                                    const json& d, const catalog::DataInterfaceSchema& iface,
                                                    const json& data) {
  AuthorizationData out;
  out.headers = shared_headers;
  auto text_of = [&](const char* key, std::string* v) { return ReadText(d, key, v); };
  // Reports a number or object in a text field as an error result before d.value reads it, because
  // that conversion would throw.
  auto readable = [&](std::initializer_list<const char*> keys) -> Status {
    if (!d.is_object()) return Error::Plain("认证配置data不是对象");
    for (const char* k : keys) {
      std::string ignored;
      DS_RETURN_IF_ERROR(text_of(k, &ignored));
    }
    return Ok();
  };
  // Places a credential where the setting asks. Headers and parameters get text and are recorded
  // as secret names for masking and redirects; a variable keeps its JSON type and is merged into
  // the data by Invoke. Any other place is ignored.
  auto add = [&](const std::string& add_to, const std::string& key, const json& value) {
    if (add_to == "Header") {
      SetHeader(out.headers, key, TokenText(value));
      out.secret_names.insert(key);
    } else if (add_to == "QueryParams") {
      out.params[key] = TokenText(value);
      out.secret_names.insert(key);
    } else if (add_to == "AddToVariable") {
      out.variables[key] = value;
    }
  };

  if (type == "APIKey") {
    if (d.is_null()) return Error::New400(kApiKey, "认证API Key配置为空或格式错误");
    if (auto st = readable({"key", "value", "addTo"}); !st.ok())
      return Wrap(st.error(), kApiKey, "认证API Key配置为空或格式错误");
    const std::string add_to = d.value("addTo", "");
    // An API key goes into a header or a parameter; other places, AddToVariable included, add
    // nothing.
    if (add_to == "Header" || add_to == "QueryParams") add(add_to, d.value("key", ""), d.value("value", ""));
  } else if (type == "BasicAuth") {
    if (d.is_null()) return Error::New400(kBasic, "认证Basic Auth配置为空或格式错误");
    if (auto st = readable({"username", "password"}); !st.ok())
      return Wrap(st.error(), kBasic, "认证Basic Auth配置为空或格式错误");
    out.basic_auth = BasicAuth{d.value("username", ""), d.value("password", "")};
  } else if (type == "Signature") {
    if (d.is_null()) return Error::New400(kSign, "认证签名配置为空或格式错误");
    if (auto st = readable({"signKey", "signScript", "addTo"}); !st.ok())
      return Wrap(st.error(), kSign, "认证签名配置为空或格式错误");
    // Despite its name, signKey is the name of the header, parameter or variable that receives the
    // script's result.
    const std::string sign_key = d.value("signKey", "");
    if (sign_key.empty()) return Error::New400(kSignNoKey, "认证签名方式的key为空");
    // The script sees the interface definition as JSON, followed by the call's data.
    json api_form = iface;
    auto r = deps_.scripts ? deps_.scripts->Run(d.value("signScript", ""), {api_form, data}, req.ctx)
                           : Result<json>(Error::Plain("no script runner"));
    if (!r.ok()) return Wrap(r.error(), kSignScript, "认证签名脚本执行错误");
    add(d.value("addTo", ""), sign_key, *r);
  } else if (type == "BearerToken" || type == "DynamicToken") {
    const bool bearer = type == "BearerToken";
    // A bearer setting must have data. A dynamic one may be null: it is then treated as an empty
    // object and can still be served from the cache.
    if (bearer && d.is_null()) return Error::New400(kBearer, "认证Bearer Token配置为空或格式错误");
    if (!d.is_null()) {
      Status st = readable({"token", "key", "addTo"});
      if (st.ok() && d.contains("tokenRequestSetting") && !d["tokenRequestSetting"].is_null() &&
          !d["tokenRequestSetting"].is_object()) {
        st = Error::Plain("字段tokenRequestSetting不是对象");
      }
      if (!st.ok())
        return bearer ? Wrap(st.error(), kBearer, "认证Bearer Token配置为空或格式错误")
                      : Wrap(st.error(), kDynamic, "认证动态Token配置格式错误");
    }
    const json td = d.is_object() ? d : json::object();
    // The token is sought in order: the configured text, then the cache, then a token request. A
    // configured token thus prevents both the lookup and the fetch.
    std::string token = td.value("token", "");
    if (token.empty() && deps_.tokens) {
      // The cache keeps texts only, so the "cached value is not a text" failure cannot arise here.
      if (auto cached = deps_.tokens->Get(req.project, owner)) token = *cached;
    }
    const json token_request = td.contains("tokenRequestSetting") ? td["tokenRequestSetting"] : json();
    if (!bearer && log::Enabled(log::Level::kDebug)) {
      // Masks a copy, because the request setting itself is still needed with its secrets to fetch
      // the token.
      json logged = token_request;
      catalog::MaskSettingSecrets(logged);
      log::Debug(req.log, "id: {} DynamicToken: {},setting: {}", owner, token.empty() ? "" : catalog::kMask,
                 Dump(logged));
    }
    if (token.empty()) {
      const TokenCodes codes =
          bearer
              ? TokenCodes{kBearerNoRequest, "认证Bearer Token的请求配置为空", kBearerRequest, kBearerScript,
                           kBearerNoScript,  "认证Bearer Token的后置脚本为空"}
              : TokenCodes{
                    kDynamicScript, "认证动态Token的请求配置为空", kDynamicRequest, kDynamicScript, 0, ""};
      DS_ASSIGN_OR_RETURN(token,
                          FetchToken(req, owner, base_url, shared_headers, token_request, data, codes));
    }
    // Catches an empty result, such as a script that returned null, before a bare "Bearer " header
    // or an empty parameter is sent upstream.
    if (token.empty()) {
      return bearer ? Error::New400(kBearerEmpty, "认证Bearer Token为空")
                    : Error::New400(kDynamicEmpty, "认证动态Token为空");
    }
    if (bearer) {
      SetHeader(out.headers, "Authorization", "Bearer " + token);
      out.secret_names.insert("Authorization");
    } else {
      add(td.value("addTo", ""), td.value("key", ""), json(token));
    }
  } else if (type == catalog::kOAuth2Type) {
    DS_ASSIGN_OR_RETURN(catalog::OAuth2Setting setting, catalog::ReadOAuth2Setting(d, "authorization.data"));
    if (!deps_.oauth2) return Error::New400(catalog::kCodeOAuth2Unavailable, "OAuth2认证未配置");
    // The owner's id tells which of the two callers in Invoke this is: the interface's own
    // authorization or the group's.
    const auto kind = owner == iface.id ? OAuth2Owner::Kind::kInterface : OAuth2Owner::Kind::kGroup;
    OAuth2Use use{
        std::move(setting), OAuth2Call{req.ctx, req.project, {kind, owner}, req.log, req.trace}, {}};
    DS_ASSIGN_OR_RETURN(use.token, deps_.oauth2->Token(use.call, use.setting));
    SetHeader(out.headers, "Authorization", "Bearer " + use.token);
    out.secret_names.insert("Authorization");
    // Handed back so that Invoke can reject this very token and ask for another if the upstream
    // answers 401.
    out.oauth2 = std::move(use);
  }
  return out;
}

// Runs the whole call. Each step returns at its first error, and most wrap it with the code of
// that step. The request, response and credentials are local to the call; the tokens kept through
// deps_ outlive it.
Result<InvokeOutput> HttpInvocation::Invoke(const InvokeRequest& req,
                                            const catalog::DataInterfaceSchema& iface) {
  if (log::Enabled(log::Level::kDebug))
    log::Debug(req.log, "请求: {} 执行http请求: {}", req.key, Dump(req.data));
  const int max_hops = deps_.max_hops > 0 ? deps_.max_hops : 3;
  // With the default of 3, calls that arrive with 0, 1 or 2 hops go on and leave with 1, 2 or 3;
  // one that arrives with 3 is refused before any script or token request runs.
  if (req.hops >= max_hops) {
    return Error::New(400, kCodeHopLimit, {{"max", max_hops}},
                      fmt::format("请求经本服务转发已达{}次(App.Invoke.MaxHops),疑为循环调用", max_hops));
  }
  // Copies, because the authorization is erased from both further down while iface stays as the
  // caller gave it. A setting that is not an object counts as empty.
  json group_setting = iface.data_group.setting.is_object() ? iface.data_group.setting : json::object();
  json iface_setting = iface.setting.is_object() ? iface.setting : json::object();
  std::string base_url;
  if (auto it = group_setting.find("baseUrl"); it != group_setting.end() && it->is_string()) base_url = *it;
  json iface_auth = json::object();
  if (auto it = iface_setting.find("authorization"); it != iface_setting.end() && it->is_object())
    iface_auth = *it;

  DS_ASSIGN_OR_RETURN(detail::PreparedInput input,
                      detail::PrepareInput(deps_.scripts.get(), iface, req.data, req.ctx));
  // Must come before the data and variables are moved out of input below.
  DS_RETURN_IF_ERROR(detail::PinProject(input, req.project));
  json data = std::move(input.data);
  std::string variables = std::move(input.variables);

  tmpl::TemplateEnv env;
  env.log = req.log;
  env.platform = deps_.platform.get();
  env.system_variables = deps_.system_variables.get();
  env.scripts = deps_.scripts.get();

  // Rendered on its own with the call's original variables, as the variables that authorization
  // may add do not exist yet.
  auto templated_auth = tmpl::ConvertVariable(env, variables, iface_auth);
  if (!templated_auth.ok()) return Wrap(templated_auth.error(), kAuthTemplate, "认证配置模板转换失败");
  auto auth = ReadAuth(*templated_auth);
  if (!auth.ok()) return Wrap(auth.error(), kAuthSetting, "认证配置格式错误");

  HeaderMap shared_headers;
  if (auto it = group_setting.find("headers"); it != group_setting.end()) {
    auto templated = tmpl::ConvertVariable(env, variables, *it);
    if (!templated.ok()) return Wrap(templated.error(), kHeadersTemplate, "通用请求头模板转换失败");
    auto list = ReadKVList(*templated, "headers");
    if (!list.ok()) return Wrap(list.error(), kHeadersSetting, "通用请求头格式错误");
    for (const auto& kv : *list) SetHeader(shared_headers, kv.key, tmpl::ValueText(kv.value));
    if (log::Enabled(log::Level::kDebug)) {
      json logged = json::object();
      for (const auto& [k, v] : shared_headers) logged[k] = Masked(k, v, {});
      log::Debug(req.log, "请求: {} 通用请求头: {}", req.key, Dump(logged));
    }
  }

  // The interface's URL, templated on its own, decides where the group's credentials may go.
  std::string target_url;
  if (auto it = iface_setting.find("url"); it != iface_setting.end() && it->is_string()) {
    auto url = tmpl::ConvertVariable(env, variables, *it);
    // A template failure is passed over here and the target falls back to the base URL; the full
    // setting is rendered later and reports its own error.
    if (url.ok() && url->is_string()) target_url = url->get<std::string>();
  }
  const bool group_origin = SameOriginAsGroup(base_url, WithBase(base_url, target_url));
  // Cleared before Authorize runs, so neither a token request nor the final request receives the
  // group's headers when the interface goes to another origin.
  if (!group_origin) shared_headers.clear();

  // A placeholder: both branches below assign it or return.
  Result<AuthorizationData> authorized = Error::Plain("");
  if (auth->type == "Parent") {
    // The group's credentials are not even worked out for a foreign target, so no token is
    // requested for it.
    if (!group_origin) {
      const auto group = egress::OriginOf(base_url);
      return Error::New(
          400, kCodeParentOtherOrigin, {{"origin", group ? group->Text() : ""}},
          fmt::format("认证方式Parent只用于分组地址({})同源的请求", group ? group->Text() : ""));
    }
    auto it = group_setting.find("authorization");
    if (it == group_setting.end() || !it->is_object())
      return Error::New400(kParentMissing, "数据分组认证为空或格式不正确");
    auto templated = tmpl::ConvertVariable(env, variables, *it);
    if (!templated.ok()) return Wrap(templated.error(), kParentTemplate, "分组认证配置模板转换失败");
    auto parent = ReadAuth(*templated);
    if (!parent.ok()) return Wrap(parent.error(), kParentSetting, "分组认证配置格式错误");
    // The group's id as owner makes interfaces under one group share a cached token. The type
    // comes from the group's setting, so "Parent" there matches nothing and adds no credential.
    authorized = Authorize(req, iface.data_group.id, base_url, shared_headers, parent->type, parent->data,
                           iface, data);
  } else {
    authorized = Authorize(req, iface.id, base_url, shared_headers, auth->type, auth->data, iface, data);
  }
  if (!authorized.ok()) return authorized.error();
  // Already rendered and used; erasing it keeps the authorization out of the second template pass
  // below.
  iface_setting.erase("authorization");
  group_setting.erase("authorization");

  // Variables win over input members of the same name. The text is then rebuilt from the data, so
  // the setting's templates can read a token placed with AddToVariable.
  if (!authorized->variables.empty()) MergeVariables(data, authorized->variables);
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an error result.
    variables = data.dump();
  } catch (const std::exception& e) {
    return Wrap(Error::Plain(e.what()), kVariables2, "请求数据序列化失败");
  }
  auto templated = tmpl::ConvertVariable(env, variables, iface_setting);
  if (!templated.ok()) return Wrap(templated.error(), kSettingTemplate, "数据接口配置模板转换失败");
  if (auto st = CheckGroupSetting(group_setting); !st.ok())
    return Wrap(st.error(), kGroupSetting, "分组配置格式错误");
  auto setting = ReadHttpSetting(*templated);
  if (!setting.ok()) return Wrap(setting.error(), kIfaceSetting, "数据接口配置格式错误");

  OutboundRequest out = BuildRequest(*setting, req.ctx);
  // The URL was rendered again with the authorization's variables, so it can differ from the one
  // judged earlier. If shared headers were kept on the strength of the first URL and the final one
  // has another origin, the call ends before sending.
  if (!SameOriginAsGroup(base_url, WithBase(base_url, out.url)) && !shared_headers.empty()) {
    return Error::New(400, kCodeParentOtherOrigin, json::object(),
                      "数据接口地址在模板转换后离开了分组地址,分组的请求头和认证不能发往其他地址");
  }
  // Authorization results replace the interface's own headers and parameters of the same name.
  for (const auto& [k, v] : authorized->headers) SetHeader(out.headers, k, v);
  for (const auto& [k, v] : authorized->params) out.query[k] = v;
  if (authorized->basic_auth) out.basic_auth = authorized->basic_auth;
  // The group's shared headers are set last, so they win over the interface's own.
  for (const auto& [k, v] : shared_headers) SetHeader(out.headers, k, v);
  out.url = WithBase(base_url, out.url);
  if (log::Enabled(log::Level::kDebug))
    log::Debug(req.log, "请求: {} 请求: {}", req.key,
               LogForm(out, setting->body, authorized->secret_names, false));

  std::set<std::string> secret_names = authorized->secret_names;
  for (const auto& [k, v] : shared_headers) secret_names.insert(k);  // the group's: its origin only
  std::optional<OutboundRequest> again;
  // Exchange consumes the request, so a copy is kept for the one case that may send twice. It
  // holds the body unencoded and no hop header; the second Exchange adds both afresh.
  if (authorized->oauth2) again = out;
  auto resp = Exchange(req, std::move(out), setting->body, secret_names, false);
  // Tested once and not in a loop: a second 401 goes on to FailedStatus and becomes an error.
  if (again && resp.ok() && resp->status == 401) {
    // The upstream refused the token (revoked, or ended early): one new token, one more try.
    OAuth2Use& use = *authorized->oauth2;
    deps_.oauth2->Reject(use.call, use.setting, use.token);
    DS_ASSIGN_OR_RETURN(use.token, deps_.oauth2->Token(use.call, use.setting));
    SetHeader(again->headers, "Authorization", "Bearer " + use.token);
    resp = Exchange(req, std::move(*again), setting->body, secret_names, false);
  }
  // Applied after the possible retry, since it would have turned the 401 into an error and hidden
  // the status.
  resp = FailedStatus(std::move(resp));
  if (!resp.ok()) {
    // The client's own refusals (egress policy, request text) answer with their codes.
    if (IsClientRefusal(resp.error())) return resp.error();
    return Wrap(resp.error(), kSend, "发送http请求失败");
  }

  InvokeOutput result;
  // The status and headers are those of the last answer, so after a retry they belong to the
  // second one.
  result.upstream = Upstream{resp->status, {}};
  for (auto& [name, value] : resp->headers) {
    if (IsRelayedHeader(name)) result.upstream->headers.emplace_back(std::move(name), std::move(value));
  }
  // Taken from iface and not from the rendered setting, so the template pass does not alter the
  // script.
  const std::string script = ScriptOf(iface, "outputScript");
  std::optional<Result<json>> ran;
  if (!script.empty()) {
    json bytes = json::binary(std::vector<std::uint8_t>(resp->body.begin(), resp->body.end()));
    ran = deps_.scripts ? deps_.scripts->Run(script, {bytes}, req.ctx)
                        : Result<json>(Error::Plain("no script runner"));
    // A script without a handler is no failure: the body is returned as if there were no script.
    if (!ran->ok() && !script::IsHandlerNotFound(ran->error()))
      return Wrap(ran->error(), kOutputScript, "后置脚本执行错误");
  }
  if (!ran || !ran->ok()) {
    if (log::Enabled(log::Level::kDebug))
      log::Debug(req.log, "请求: {} 执行后的数据: {}", req.key, resp->body);
    // Without a script result the body is passed on unchanged, whatever its content type.
    result.value.emplace<std::string>(std::move(resp->body));
    return result;
  }
  // The first dereference opens the optional and the second the Result; both were checked just
  // above.
  const json& v = **ran;
  if (v.is_null()) {
    result.value.emplace<std::string>();
  } else if (v.is_string()) {
    result.value.emplace<std::string>(v.get<std::string>());
  } else if (v.is_binary()) {
    result.value.emplace<std::string>(v.get_binary().begin(), v.get_binary().end());
  } else if (v.is_array() || v.is_object()) {
    try {
      // Arrays and objects become their JSON text, so {"a":1} is returned as that string and not
      // as a JSON value.
      result.value.emplace<std::string>(v.dump());
    } catch (const std::exception& e) {
      return Wrap(Error::Plain(e.what()), kOutputJson, "后置脚本输出序列化失败");
    }
  } else {
    // Numbers and booleans remain, and these keep their JSON type in the output.
    result.value.emplace<json>(v);
  }
  return result;
}

}  // namespace ds::invoke
