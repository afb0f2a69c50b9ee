// The predefined response errors of the request frame, shared by every module.
#pragma once

#include <string>

#include "common/error.h"

namespace ds::errors {

// The frame's answer codes, which clients match on.
inline constexpr int kCodeTokenParse = 100010001;    // undecodable token, bad signature, time checks
inline constexpr int kCodeTokenInvalid = 100010002;  // empty or revoked token, project mismatch
inline constexpr int kCodeTokenStore = 100010003;    // the token store failed
inline constexpr int kCodeTokenSign = 100010004;     // issuing a token failed
inline constexpr int kCodeBodyParse = 100020001;
inline constexpr int kCodeStorage = 100030001;  // a metadata statement failed
inline constexpr int kCodeNotFound = 100030002;
inline constexpr int kCodeNoRoute = 100030003;
inline constexpr int kCodeRateLimitStore = 100030006;

inline Error BadRequest(std::string text) {  // plain errors are answered through this template
  ResponseError r;
  r.status_code = 400;
  r.code = 400;
  r.message = "请求发生错误";
  r.cause = std::move(text);
  r.has_cause = true;
  return Error::Response(std::move(r));
}
inline Error NotFound() {
  return Error::New(400, kCodeNotFound, nlohmann::json::object(), "资源不存在");
}
inline Error NoRoute() {
  return Error::New(404, kCodeNoRoute, nlohmann::json::object(), "未找到请求路由");
}
inline Error TooManyRequests() {
  return Error::New(429, 429, nlohmann::json::object(), "请求过于频繁");
}
inline Error Internal() {
  return Error::New(500, 500, nlohmann::json::object(), "服务器发生错误");
}
inline Error InvalidToken() {
  return Error::New(401, kCodeTokenInvalid, nlohmann::json::object(), "无效令牌或者签名方法");
}
inline Error TokenParse(std::string text) {
  return Error::New(401, kCodeTokenParse, nlohmann::json::object(), std::move(text));
}
inline Error TokenStore(const std::string& text) {
  return Error::New(401, kCodeTokenStore, nlohmann::json::object(), "store错误," + text);
}
inline Error TokenSign(std::string text) {
  return Error::New(401, kCodeTokenSign, nlohmann::json::object(), std::move(text));
}
inline Error RateLimitStore() {
  return Error::New(400, kCodeRateLimitStore, nlohmann::json::object(), "查询 Rate Limit 错误");
}
inline Error BodyParse(const std::string& decoder_error) {
  return Error::New(400, kCodeBodyParse, nlohmann::json::object(), "解析请求参数发生错误 - " + decoder_error);
}
// Storage failures of the metadata database: status 400, code 100030001, the database error as cause.
inline Error Storage(const Error& cause) {
  return Error::Wrap(cause, 400, kCodeStorage, nlohmann::json::object(), "数据库操作错误");
}

}  // namespace ds::errors
