// The predefined response errors of the request frame, shared by every module.
#pragma once

#include <string>

#include "common/error.h"

namespace ds::errors {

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
  return Error::New(400, 100030002, nlohmann::json::object(), "资源不存在");
}
inline Error NoRoute() {
  return Error::New(404, 100030003, nlohmann::json::object(), "未找到请求路由");
}
inline Error TooManyRequests() {
  return Error::New(429, 429, nlohmann::json::object(), "请求过于频繁");
}
inline Error Internal() {
  return Error::New(500, 500, nlohmann::json::object(), "服务器发生错误");
}
inline Error InvalidToken() {
  return Error::New(401, 100010002, nlohmann::json::object(), "无效令牌或者签名方法");
}
inline Error TokenParse(std::string text) {
  return Error::New(401, 100010001, nlohmann::json::object(), std::move(text));
}
inline Error TokenStore(const std::string& text) {
  return Error::New(401, 100010003, nlohmann::json::object(), "store错误," + text);
}
inline Error TokenSign(std::string text) {
  return Error::New(401, 100010004, nlohmann::json::object(), std::move(text));
}
inline Error RateLimitStore() {
  return Error::New(400, 100030006, nlohmann::json::object(), "查询 Rate Limit 错误");
}
inline Error BodyParse(const std::string& decoder_error) {
  return Error::New(400, 100020001, nlohmann::json::object(), "解析请求参数发生错误 - " + decoder_error);
}
// Storage failures of the metadata database: status 400, code 100030001, the database error as cause.
inline Error Storage(const Error& cause) {
  return Error::Wrap(cause, 400, 100030001, nlohmann::json::object(), "数据库操作错误");
}

}  // namespace ds::errors
