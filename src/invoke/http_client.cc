#include "invoke/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>

#include "common/thread_annotations.h"
#include "egress/request_text.h"

namespace ds::invoke {
namespace {

constexpr char kSendError[] = "发送请求错误,";

bool StartsWithIgnoreCase(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Headers that describe one connection, not the answer: never relayed to our own caller, whose
// connection and framing are ours.
bool IsHopByHop(const std::string& name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "connection", "keep-alive", "transfer-encoding",  "te",
      "trailer",    "upgrade",    "proxy-authenticate", "proxy-connection"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) {
    return name.size() == n.size() && strncasecmp(name.data(), n.data(), n.size()) == 0;
  });
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// What one transfer collects; the callbacks get it as their user pointer.
struct Transfer {
  std::size_t max_body = 0;
  const egress::EgressPolicy* egress = nullptr;  // null: every address
  std::string host;                              // of the URL being fetched, for host-name rules
  egress::Verdict refused;                       // the first address the policy refused
  const Deadline* deadline = nullptr;
  bool cancelled = false;
  bool too_large = false;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->max_body > 0 && t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();  // a new answer (after a redirect or an interim 1xx) starts
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name = Trim(line.substr(0, colon));
  std::string value = Trim(line.substr(colon + 1));
  // Every value is kept, in arrival order: a name may come several times (Set-Cookie, Link, Vary).
  if (!IsHopByHop(name)) t->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

std::string Escape(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The URL with the query parameters appended (before any fragment).
std::string WithQuery(CURL* h, const std::string& url, const std::map<std::string, std::string>& query) {
  if (query.empty()) return url;
  const size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  char sep = base.find('?') == std::string::npos ? '?' : '&';
  if (!base.empty() && (base.back() == '?' || base.back() == '&')) sep = 0;
  for (const auto& [k, v] : query) {
    if (sep) base.push_back(sep);
    base += Escape(h, k) + "=" + Escape(h, v);
    sep = '&';
  }
  return base + fragment;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<Mutex, CURL_LOCK_DATA_LAST> share_locks;
  Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);

  // libcurl takes and releases these in separate calls, which the analysis cannot pair.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  CURL* Take() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    // Connections are not shared through the share object: libcurl does not support that across
    // concurrent threads. Each pooled handle keeps its own live connections instead.
    if (h && share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    return h;
  }

  void Give(CURL* h, std::size_t max_idle) {
    curl_easy_reset(h);  // keeps the handle's live connections and its share
    {
      MutexLock lock(mu);
      if (idle.size() < max_idle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options), impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  impl_->idle.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

namespace {

// The request text that reaches the request line and the header block: a line break or NUL in any of
// it would end a header early and let the rest pass for headers or a second request.
Status CheckRequestText(const OutboundRequest& req) {
  auto refuse = [](const std::string& part) {
    return Error::New(400, kCodeUnsafeRequestText, {{"part", part}},
                      fmt::format("请求的{}含有回车、换行或空字符", part));
  };
  if (egress::HasLineBreakOrNul(req.url)) return refuse("地址");
  for (const auto& [name, value] : req.headers) {
    if (!egress::IsHeaderName(name)) {
      return Error::New(
          400, kCodeUnsafeRequestText, {{"part", "请求头名称"}},
          "请求头名称不是合法的名称: " + std::string(egress::HasLineBreakOrNul(name) ? "" : name));
    }
    if (egress::HasLineBreakOrNul(value)) return refuse("请求头" + name);
  }
  for (const auto& [name, value] : req.query) {
    if (egress::HasLineBreakOrNul(name) || egress::HasLineBreakOrNul(value)) return refuse("查询参数");
  }
  if (req.basic_auth && (egress::HasLineBreakOrNul(req.basic_auth->user) ||
                         egress::HasLineBreakOrNul(req.basic_auth->password)))
    return refuse("认证信息");
  return Ok();
}

bool IsStandardCredentialHeader(const std::string& name) {
  static constexpr std::array<std::string_view, 4> kNames = {"authorization", "proxy-authorization", "cookie",
                                                             "cookie2"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) {
    return name.size() == n.size() && strncasecmp(name.data(), n.data(), n.size()) == 0;
  });
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->egress) {
    egress::Verdict v = t->egress->Check(t->host, &address->addr);
    if (!v.allowed()) {
      if (t->refused.allowed()) t->refused = std::move(v);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->deadline && t->deadline->Cancelled()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

Error EgressError(const egress::Verdict& v) {
  std::string why;
  switch (v.kind) {
    case egress::Verdict::Kind::kDenied:
      why = "在App.Invoke.Egress.Deny中";
      break;
    case egress::Verdict::Kind::kOwnListener:
      why = "是本服务自身的监听地址";
      break;
    default:
      why = "是回环、链路本地、内网、组播或保留地址,可在App.Invoke.Egress.Allow中放行";
      break;
  }
  return Error::New(400, kCodeEgressRefused, {{"address", v.address}, {"reason", why}},
                    fmt::format("出站请求的目标地址{}不被允许: {}", v.address, why));
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<InboundResponse> HttpClient::Send(const OutboundRequest& req) {
  if (!StartsWithIgnoreCase(req.url, "http://") && !StartsWithIgnoreCase(req.url, "https://")) {
    return Error::Plain(std::string(kSendError) + "只支持http和https协议的地址");
  }
  std::optional<std::string> method = egress::AllowedMethod(req.method.empty() ? "GET" : req.method);
  if (!method) {
    const std::string shown = egress::HasLineBreakOrNul(req.method) ? "" : req.method;
    return Error::New(400, kCodeMethodNotAllowed, {{"method", shown}},
                      fmt::format("请求方法{}不被允许,只支持{}", shown, egress::kAllowedMethods));
  }
  DS_RETURN_IF_ERROR(CheckRequestText(req));
  if (req.deadline.Done()) return Error::Plain(std::string(kSendError) + "请求已超时或已取消");

  CURL* h = impl_->Take();
  if (!h) return Error::Plain(std::string(kSendError) + "无法创建HTTP客户端");

  // The whole request, redirects included, ends by the earlier of its own timeout and the deadline.
  const int timeout_sec = req.timeout_sec > 0 ? req.timeout_sec : 30;
  const Deadline deadline = req.deadline.Timeout(std::chrono::seconds(timeout_sec));
  std::string url = WithQuery(h, req.url, req.query);
  const std::optional<egress::Origin> first_origin = egress::OriginOf(url);
  std::optional<std::string> body = req.body;
  bool credentials = true;  // still going to the first origin
  int redirects = 0;
  Transfer t;
  CURLcode rc = CURLE_OK;
  long status = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  for (;;) {
    t = Transfer{};
    t.max_body = options_.max_body_bytes;
    t.egress = options_.egress.get();
    t.deadline = &deadline;
    const std::optional<egress::Origin> origin = egress::OriginOf(url);
    t.host = origin ? origin->host : std::string();
    if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    errbuf[0] = 0;
    curl_easy_reset(h);  // the options of the previous hop go; connections and the share stay

    const auto left = deadline.Left().value_or(std::chrono::seconds(timeout_sec));
    const long left_ms = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (options_.max_body_bytes > 0) {
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
    }

    SList headers;
    for (const auto& [name, value] : req.headers) {
      if (!credentials &&
          (IsStandardCredentialHeader(name) ||
           std::any_of(req.credential_headers.begin(), req.credential_headers.end(),
                       [&](const std::string& n) { return strcasecmp(n.c_str(), name.c_str()) == 0; }))) {
        continue;
      }
      // "Name;" is libcurl's way of sending a header with an empty value.
      headers.Add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (req.headers.find("Expect") == req.headers.end()) headers.Add("Expect:");  // no 100-continue wait
    if (!options_.user_agent.empty() && req.headers.find("User-Agent") == req.headers.end())
      headers.Add("User-Agent: " + options_.user_agent);
    // libcurl labels every POST a form; a request without a body has no content to label.
    if ((!body || body->empty()) && req.headers.find("Content-Type") == req.headers.end())
      headers.Add("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (req.basic_auth && credentials) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_auth->user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
    }

    const bool wants_body = *method == "POST" || *method == "PUT" || *method == "PATCH";
    static const std::string kEmpty;
    if (body || wants_body) {
      const std::string& b = body ? *body : kEmpty;  // outlives the transfer
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.c_str());
      if (*method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method->c_str());
    } else if (*method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (*method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method->c_str());
    }

    rc = curl_easy_perform(h);
    status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || !IsRedirect(status) || options_.max_redirects <= 0) break;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!location) break;  // a redirect status without a usable Location: the answer as it is
    if (++redirects > options_.max_redirects) {
      rc = CURLE_TOO_MANY_REDIRECTS;
      break;
    }
    std::string next = location;
    if (!StartsWithIgnoreCase(next, "http://") && !StartsWithIgnoreCase(next, "https://")) {
      rc = CURLE_UNSUPPORTED_PROTOCOL;
      break;
    }
    const std::optional<egress::Origin> next_origin = egress::OriginOf(next);
    if (credentials && !(first_origin && next_origin && *first_origin == *next_origin)) {
      credentials = false;
    }
    if (!credentials) next = egress::WithoutQueryParameters(next, req.credential_query);
    // As browsers do: 303 turns every method but HEAD into a GET, 301 and 302 turn a POST into one.
    if ((status == 303 && *method != "HEAD") || ((status == 301 || status == 302) && *method == "POST")) {
      method = "GET";
      body.reset();
    }
    url = std::move(next);
  }
  impl_->Give(h, options_.max_idle_handles);

  if (!t.refused.allowed() && rc != CURLE_OK) return EgressError(t.refused);
  if (rc != CURLE_OK) {
    std::string why;
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      why = fmt::format("响应超过{}字节上限", options_.max_body_bytes);
    } else if (t.cancelled) {
      why = "请求已取消";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      why = deadline.Left() && req.deadline.Expired() ? "请求超过调用方的截止时间未完成"
                                                      : fmt::format("请求超过{}秒未完成", timeout_sec);
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
      why = fmt::format("重定向超过{}次", options_.max_redirects);
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      why = "只支持http和https协议的地址(重定向亦然)";
    } else {
      why = errbuf[0] ? Trim(errbuf) : curl_easy_strerror(rc);
    }
    return Error::Plain(kSendError + why);
  }
  InboundResponse out;
  out.status = static_cast<int>(status);
  out.headers = std::move(t.headers);
  out.body = std::move(t.body);
  return out;
}

}  // namespace ds::invoke
