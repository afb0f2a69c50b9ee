// HttpInvocation: the invocation of interfaces of "http" groups. It runs the input script, templates
// the interface's and the group's authorization and headers and the interface's settings with the
// request data, applies the authorization scheme (API key, basic authentication, a computed signature,
// a bearer or dynamic token fetched from a token endpoint and kept in the token cache, or an OAuth2
// access token from invoke/oauth2.h, renewed once when the upstream answers 401), sends the
// request through the shared HttpClient, runs the output script and hands back the body together with
// the upstream status and headers. Credentials are masked in every log line and never put into an
// error. Blocking (the HTTP request and the scripts): runs on the request workers. Thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "catalog/token_cache.h"
#include "invoke/http_client.h"
#include "invoke/oauth2.h"
#include "invoke/proxy.h"
#include "platform/platform_client.h"
#include "script/script_runner.h"
#include "tmpl/system_variables.h"

namespace ds::invoke {

struct HttpInvocationDeps {
  std::shared_ptr<script::ScriptRunner> scripts;  // may be null: scripts then fail
  std::shared_ptr<platform::PlatformClient> platform;
  std::shared_ptr<tmpl::SystemVariables> system_variables;
  std::shared_ptr<catalog::TokenCache> tokens;
  std::shared_ptr<HttpClient> client;
  // Times one invocation may have passed through this service already (the hop header of the
  // request) before it is refused as a loop; 0: 3.
  int max_hops = 3;
  std::shared_ptr<OAuth2Tokens> oauth2;  // may be null: "OAuth2" authorizations then fail
};

// The request header that counts how often an invocation has passed through this service.
inline constexpr const char* kHopHeader = "X-DS-Hops";
// The hop count a request header carries: 0 when absent; a value that is not a small number counts as
// past every bound, so that it cannot restart the count.
int ReadHops(std::string_view text);
inline constexpr int kCodeHopLimit = 160030063;
inline constexpr int kCodeParentOtherOrigin = 160030064;

// The upstream headers relayed to the caller: the upstream's status, content and caching headers, never
// those that would act under this service's origin (cookies, CORS grants, HSTS) or describe the
// upstream connection.
bool IsRelayedHeader(const std::string& name);

// The OAuth2 token a request carries, for the one renewal an upstream's 401 earns.
struct OAuth2Use {
  catalog::OAuth2Setting setting;
  OAuth2Call call;
  std::string token;
};

// What an authorization scheme adds to a request.
struct AuthorizationData {
  std::optional<BasicAuth> basic_auth;
  HeaderMap headers;                                    // starts as the group's shared headers
  std::map<std::string, std::string> params;            // query parameters
  nlohmann::json variables = nlohmann::json::object();  // merged into the request data
  std::set<std::string> secret_names;  // headers and parameters holding a credential, masked in logs
  std::optional<OAuth2Use> oauth2;
};

class HttpInvocation : public HttpInvoker {
 public:
  explicit HttpInvocation(HttpInvocationDeps deps);

  Result<InvokeOutput> Invoke(const InvokeRequest& req, const catalog::DataInterfaceSchema& iface) override;

 private:
  // Applies the authorization scheme `type` with its `data`; tokens are cached under `owner`.
  Result<AuthorizationData> Authorize(const InvokeRequest& req, const std::string& owner,
                                      const std::string& base_url, const HeaderMap& shared_headers,
                                      const std::string& type, const nlohmann::json& data,
                                      const catalog::DataInterfaceSchema& iface,
                                      const nlohmann::json& request);
  struct TokenCodes;
  // Fetches a token with the token request as written (not templated) and caches it for its expire.
  Result<std::string> FetchToken(const InvokeRequest& req, const std::string& owner,
                                 const std::string& base_url, const HeaderMap& shared_headers,
                                 const nlohmann::json& token_request, const nlohmann::json& data,
                                 const TokenCodes& codes);
  // Sends the request; an HTTP status of 400 or more is an error carrying the body's text.
  Result<InboundResponse> Send(const InvokeRequest& req, OutboundRequest out, const nlohmann::json& body,
                               const std::set<std::string>& secret_names, bool secret_body);
  // Sends the request and answers whatever status came back.
  Result<InboundResponse> Exchange(const InvokeRequest& req, OutboundRequest out, const nlohmann::json& body,
                                   const std::set<std::string>& secret_names, bool secret_body);

  HttpInvocationDeps deps_;
};

// Merges every member of `variables` into an object, into every element of a list (recursively);
// other values stay as they are.
void MergeVariables(nlohmann::json& data, const nlohmann::json& variables);

}  // namespace ds::invoke
