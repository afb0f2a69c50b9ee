#include "invoke/oauth2.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "egress/request_text.h"

namespace ds::invoke {
namespace {

using catalog::OAuth2Setting;
using nlohmann::json;

// Longest part of an endpoint's error text relayed to the caller.
constexpr size_t kMaxRelayed = 300;
// Entries kept before expired ones are swept on the next new entry.
constexpr size_t kSweepAbove = 64;
// How long a waiting caller sleeps before it looks at its own deadline again (cancellation has no
// signal of its own).
constexpr std::chrono::milliseconds kWaitSlice{100};

using egress::FormEscape;

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// An endpoint may echo what it was sent (a misconfigured one, or one that logs into its answers): the
// secrets are cut out of everything relayed, in every form they were sent in.
std::string Scrubbed(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 2) continue;
    for (size_t at; (at = text.find(s)) != std::string::npos;) text.replace(at, s.size(), "******");
  }
  if (text.size() > kMaxRelayed) text = text.substr(0, kMaxRelayed) + "...";
  return text;
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// expires_in as a number or a numeric text (both are seen in the wild); nullopt when absent or unusable.
std::optional<int64_t> ExpiresIn(const json& answer) {
  auto it = answer.find("expires_in");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number()) {
    const double d = it->get<double>();
    if (d >= 0 && d < 1e9) return static_cast<int64_t>(d);
  } else if (it->is_string()) {
    const std::string& t = it->get_ref<const std::string&>();
    if (!t.empty() && t.size() < 10 &&
        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(t);
  }
  return std::nullopt;
}

Error DeadlineError(const Deadline& deadline) {
  return Error::New(400, catalog::kCodeOAuth2Request, {{"reason", deadline.Reason()}},
                    fmt::format("等待OAuth2令牌时请求已结束({})", deadline.Reason()));
}

}  // namespace

OAuth2Tokens::OAuth2Tokens(OAuth2Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = DefaultClock();
}

std::string OAuth2Tokens::KeyOf(const OAuth2Call& call, const OAuth2Setting& setting) {
  // The settings enter as a digest: the key sits in memory only, but need not hold the secret itself.
  const size_t digest = std::hash<std::string>{}(setting.Identity());
  return fmt::format("{}__{}:{}__{:016x}", call.project,
                     call.owner.kind == OAuth2Owner::Kind::kGroup ? "g" : "i", call.owner.id, digest);
}

std::string OAuth2Tokens::RefreshTokenFor(const Entry& e, const OAuth2Setting& setting) {
  if (!e.refresh_token.empty() && e.superseded.count(setting.refresh_token) > 0) return e.refresh_token;
  return setting.refresh_token;
}

Result<OAuth2Tokens::Fetched> OAuth2Tokens::Fetch(const Deadline& deadline, const log::Context& log,
                                                  const OAuth2Setting& setting,
                                                  const std::string& refresh_token) const {
  if (!options_.client)
    return Error::New400(catalog::kCodeOAuth2Unavailable, "OAuth2令牌请求未配置HTTP客户端");
  OutboundRequest r;
  r.method = "POST";
  r.url = setting.token_url;
  r.timeout_sec = options_.timeout_sec > 0 ? options_.timeout_sec : 30;
  r.deadline = deadline;
  r.headers["Content-Type"] = "application/x-www-form-urlencoded";
  r.headers["Accept"] = "application/json";
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", setting.grant_type}};
  const bool refresh = setting.grant_type == catalog::kGrantRefreshToken;
  if (refresh) form.emplace_back("refresh_token", refresh_token);
  if (!setting.scopes.empty()) {
    std::string scope;
    for (const auto& s : setting.scopes) scope += (scope.empty() ? "" : " ") + s;
    form.emplace_back("scope", scope);
  }
  if (!setting.audience.empty()) form.emplace_back("audience", setting.audience);
  std::string basic;
  if (setting.client_auth == catalog::kClientAuthBody) {
    form.emplace_back("client_id", setting.client_id);
    form.emplace_back("client_secret", setting.client_secret);
  } else {
    // RFC 6749 2.3.1: both parts form-encoded before they are joined, so a ":" in the id survives.
    basic = Base64(FormEscape(setting.client_id) + ":" + FormEscape(setting.client_secret));
    r.headers["Authorization"] = "Basic " + basic;
    r.credential_headers.push_back("Authorization");
  }
  for (const auto& kv : setting.extra_params) form.push_back(kv);
  std::string body;
  for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + FormEscape(k) + "=" + FormEscape(v);
  r.body = std::move(body);
  log::Debug(log, "OAuth2令牌请求: {} grantType={} clientAuth={} clientId={}", setting.token_url,
             setting.grant_type, setting.client_auth, setting.client_id);

  auto resp = options_.client->Send(r);
  if (!resp.ok()) {
    // The client's own refusals (egress policy, request text) keep their codes; its texts never carry
    // the request's headers or body.
    const int code = resp.error().Code();
    if (code == kCodeEgressRefused || code == kCodeUnsafeRequestText || code == kCodeMethodNotAllowed)
      return resp.error();
    return Error::Wrap(resp.error(), 400, catalog::kCodeOAuth2Request, json::object(), "OAuth2令牌请求失败");
  }
  const std::vector<std::string> secrets{setting.client_secret, FormEscape(setting.client_secret),
                                         refresh_token, FormEscape(refresh_token), basic};
  json answer;
  try {
    answer = json::parse(resp->body);
  } catch (const std::exception&) {
    answer = nullptr;
  }
  log::Debug(log, "OAuth2令牌响应: {}", resp->status);
  if (resp->status < 200 || resp->status >= 300) {
    // RFC 6749 5.2: {"error": ..., "error_description": ...}; other answers are relayed as text.
    std::string error, description;
    if (answer.is_object()) {
      if (auto e = answer.find("error"); e != answer.end() && e->is_string()) error = e->get<std::string>();
      if (auto d = answer.find("error_description"); d != answer.end() && d->is_string())
        description = d->get<std::string>();
    }
    if (error.empty() && description.empty()) description = Trimmed(resp->body);
    error = Scrubbed(error, secrets);
    description = Scrubbed(description, secrets);
    return Error::New(
        400, catalog::kCodeOAuth2Endpoint,
        {{"status", resp->status}, {"error", error}, {"description", description}},
        fmt::format("OAuth2令牌端点返回错误(HTTP {}): {} {}", resp->status, error, description));
  }
  auto unusable = [&](const std::string& why) {
    return Error::New(400, catalog::kCodeOAuth2Answer, {{"reason", why}},
                      fmt::format("OAuth2令牌端点的应答无法使用: {}", why));
  };
  if (!answer.is_object()) return unusable("应答不是JSON对象");
  auto token = answer.find("access_token");
  if (token == answer.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return unusable("缺少access_token");
  if (auto type = answer.find("token_type"); type != answer.end() && !type->is_null()) {
    if (!type->is_string() || Lower(type->get<std::string>()) != "bearer")
      return unusable(fmt::format("不支持的token_type {}", Scrubbed(type->dump(), secrets)));
  }
  Fetched f;
  f.access_token = token->get<std::string>();
  f.lifetime = options_.default_lifetime;
  if (auto e = ExpiresIn(answer)) f.lifetime = std::chrono::seconds(*e);
  // A refresh token handed out with client credentials is not used: that grant needs none.
  if (refresh) {
    if (auto rt = answer.find("refresh_token"); rt != answer.end() && rt->is_string() &&
                                                !rt->get_ref<const std::string&>().empty() &&
                                                *rt != refresh_token)
      f.refresh_token = rt->get<std::string>();
  }
  return f;
}

std::set<std::string> OAuth2Tokens::AdoptLocked(Entry& e, const OAuth2Setting& setting,
                                                const std::string& sent_refresh, const Fetched& f) {
  const auto now = options_.clock->Now();
  // The margin takes at most half the lifetime, so a short-lived token is still used for a while.
  const auto margin = std::min<std::chrono::seconds>(options_.refresh_margin, f.lifetime / 2);
  e.access_token = f.access_token;
  e.fresh_until = now + f.lifetime - margin;
  e.expires_at = now + f.lifetime;
  if (f.refresh_token.empty()) return {};
  e.superseded.insert(sent_refresh);
  e.superseded.insert(setting.refresh_token);
  if (!e.refresh_token.empty()) e.superseded.insert(e.refresh_token);
  e.refresh_token = f.refresh_token;
  e.superseded.erase(e.refresh_token);
  return e.superseded;
}

void OAuth2Tokens::StoreRotated(const OAuth2Call& call, const std::set<std::string>& replaced,
                                const std::string& rotated) const {
  if (!options_.store) return;
  // Written under a deadline of its own: the endpoint may already have revoked the previous token, so
  // the new one must reach storage even when the caller has gone meanwhile.
  auto st = options_.store->ReplaceRefreshToken(Deadline::WithTimeout(std::chrono::seconds(10)), call.project,
                                                call.owner, replaced, rotated, call.trace);
  if (!st.ok()) {
    log::Warn(call.log, "OAuth2刷新令牌已轮换, 保存新令牌失败(内存中的新令牌继续使用): {}",
              st.error().Text());
  }
}

Result<std::string> OAuth2Tokens::Token(const OAuth2Call& call, const OAuth2Setting& setting) {
  const std::string key = KeyOf(call, setting);
  UniqueLock lock(mu_);
  if (entries_.find(key) == entries_.end() && entries_.size() >= kSweepAbove) SweepLocked();
  Entry& e = entries_[key];
  for (;;) {
    const auto now = options_.clock->Now();
    if (!e.access_token.empty() && now < e.fresh_until) return e.access_token;
    if (e.fetching) {
      // Someone fetches the next token: the current one still serves until it really expires.
      if (!e.access_token.empty() && now < e.expires_at) return e.access_token;
      const uint64_t seen = e.fetches;
      ++e.waiting;
      while (e.fetches == seen && !call.deadline.Done()) {
        fetched_.WaitFor(mu_, kWaitSlice, [&] { return e.fetches != seen; });
      }
      --e.waiting;
      if (e.fetches == seen) return DeadlineError(call.deadline);
      if (e.failure && !e.failure_retryable) return *e.failure;
      continue;
    }
    if (call.deadline.Done()) return DeadlineError(call.deadline);
    e.fetching = true;
    const std::string sent_refresh = RefreshTokenFor(e, setting);
    lock.Unlock();
    auto fetched = Fetch(call.deadline, call.log, setting, sent_refresh);
    lock.Lock();
    e.fetching = false;
    ++e.fetches;
    fetched_.NotifyAll();
    if (!fetched.ok()) {
      e.failure = fetched.error();
      // A fetch cut short by its own caller's deadline says nothing about the others' chances.
      e.failure_retryable = call.deadline.Done();
      return fetched.error();
    }
    e.failure.reset();
    const auto replaced = AdoptLocked(e, setting, sent_refresh, *fetched);
    const std::string token = e.access_token;
    if (!replaced.empty()) {
      lock.Unlock();
      StoreRotated(call, replaced, fetched->refresh_token);
    }
    return token;
  }
}

void OAuth2Tokens::Reject(const OAuth2Call& call, const OAuth2Setting& setting, const std::string& token) {
  MutexLock lock(mu_);
  auto it = entries_.find(KeyOf(call, setting));
  if (it == entries_.end() || it->second.access_token != token) return;
  it->second.access_token.clear();
  it->second.fresh_until = it->second.expires_at = {};
}

Status OAuth2Tokens::Probe(const OAuth2Call& call, const OAuth2Setting& setting, bool adopt, bool* rotated) {
  if (rotated) *rotated = false;
  std::string sent_refresh = setting.refresh_token;
  if (adopt) {
    MutexLock lock(mu_);
    if (auto it = entries_.find(KeyOf(call, setting)); it != entries_.end())
      sent_refresh = RefreshTokenFor(it->second, setting);
  }
  DS_ASSIGN_OR_RETURN(Fetched f, Fetch(call.deadline, call.log, setting, sent_refresh));
  if (rotated) *rotated = !f.refresh_token.empty();
  if (!adopt) return Ok();
  std::set<std::string> replaced;
  {
    MutexLock lock(mu_);
    replaced = AdoptLocked(entries_[KeyOf(call, setting)], setting, sent_refresh, f);
  }
  if (!replaced.empty()) StoreRotated(call, replaced, f.refresh_token);
  return Ok();
}

void OAuth2Tokens::SweepLocked() {
  const auto now = options_.clock->Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // An entry that holds a rotated refresh token stays: it may be the only copy when storing it failed.
    const bool idle = !e.fetching && e.waiting == 0 && e.refresh_token.empty();
    if (idle && (e.access_token.empty() || now >= e.expires_at))
      it = entries_.erase(it);
    else
      ++it;
  }
}

size_t OAuth2Tokens::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace ds::invoke
