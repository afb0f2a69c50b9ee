#include "invoke/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/thread_annotations.h"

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
  const bool seen = std::any_of(t->headers.begin(), t->headers.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  });
  if (!seen && !IsHopByHop(name)) t->headers.emplace_back(std::move(name), std::move(value));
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

Result<InboundResponse> HttpClient::Send(const OutboundRequest& req) {
  if (!StartsWithIgnoreCase(req.url, "http://") && !StartsWithIgnoreCase(req.url, "https://")) {
    return Error::Plain(std::string(kSendError) + "只支持http和https协议的地址");
  }
  CURL* h = impl_->Take();
  if (!h) return Error::Plain(std::string(kSendError) + "无法创建HTTP客户端");

  Transfer t;
  t.max_body = options_.max_body_bytes;
  const std::string url = WithQuery(h, req.url, req.query);
  const int timeout_sec = req.timeout_sec > 0 ? req.timeout_sec : 30;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_sec) * 1000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (options_.max_body_bytes > 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  }

  SList headers;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (req.headers.find("Expect") == req.headers.end()) headers.Add("Expect:");  // no 100-continue wait
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (req.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
  }

  std::string method = req.method.empty() ? "GET" : req.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  const bool wants_body = method == "POST" || method == "PUT" || method == "PATCH";
  static const std::string kEmpty;
  if (req.body || wants_body) {
    const std::string& body = req.body ? *req.body : kEmpty;  // outlives the transfer
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  impl_->Give(h, options_.max_idle_handles);

  if (rc != CURLE_OK) {
    std::string why;
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      why = fmt::format("响应超过{}字节上限", options_.max_body_bytes);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      why = fmt::format("请求超过{}秒未完成", timeout_sec);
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
