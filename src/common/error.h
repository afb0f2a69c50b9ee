// Error values that cross module borders. An `Error` is either a plain error (a text, answered with
// status 400 and code 400) or carries a `ResponseError` that controls the answer. Wrapping keeps the
// innermost ResponseError reachable, so a front end finds it however deep it was wrapped.
// Immutable once built; safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace ds {

// The business error of an operation: status, code, localisable message, cause, field and
// template data for the message texts (i18n messages).
struct ResponseError {
  int code = 0;
  std::string message;
  int status_code = 400;
  std::string cause;  // text of the underlying error; empty when none
  bool has_cause = false;
  std::string field;
  nlohmann::json data = nlohmann::json::object();
  // The message is this raise's own text: a code raised in several places keeps it instead of the
  // message catalogue's text for the code, which was written for another of them.
  bool own_message = false;

  // The error's own text: the cause's when present, else the message.
  const std::string& Text() const { return has_cause ? cause : message; }
};

class Error {
 public:
  Error() = default;

  static Error Plain(std::string text) {
    Error e;
    e.text_ = std::move(text);
    return e;
  }
  // A database error: the driver's text and its own code, "<driver>:<code>" ("mysql:1062",
  // "postgres:23505", "sqlite3:2067"). The code survives Wrap and Context so that a caller several
  // layers up can still classify the failure without reading the text.
  static Error Database(std::string text, std::string native_code) {
    Error e;
    e.text_ = std::move(text);
    e.native_code_ = std::move(native_code);
    return e;
  }
  static Error Response(ResponseError r) {
    Error e;
    e.text_ = r.Text();
    e.response_ = std::make_shared<const ResponseError>(std::move(r));
    return e;
  }

  // *new*: message formatted, cause an error with the same text.
  static Error New(int status, int code, nlohmann::json data, std::string message) {
    ResponseError r;
    r.status_code = status;
    r.code = code;
    r.data = std::move(data);
    r.message = message;
    r.cause = std::move(message);
    r.has_cause = true;
    return Response(std::move(r));
  }
  static Error NewWithField(int status, int code, std::string field, nlohmann::json data,
                            std::string message) {
    ResponseError r;
    r.status_code = status;
    r.code = code;
    r.data = std::move(data);
    r.message = message;
    r.cause = std::move(message);
    r.has_cause = true;
    r.field = std::move(field);
    return Response(std::move(r));
  }
  // *new 400*: status 400, no field, empty data.
  static Error New400(int code, std::string message) {
    return New(400, code, nlohmann::json::object(), std::move(message));
  }
  // *wrap*: message formatted, the cause kept.
  static Error Wrap(const Error& cause, int status, int code, nlohmann::json data, std::string message,
                    std::string field = {}) {
    ResponseError r;
    r.status_code = status;
    r.code = code;
    r.data = std::move(data);
    r.message = std::move(message);
    r.cause = cause.Text();
    r.has_cause = true;
    r.field = std::move(field);
    Error e = Response(std::move(r));
    e.native_code_ = cause.native_code_;
    return e;
  }

  // A plain wrapper in the manner of "context: %w": new text, the inner ResponseError still found.
  Error Context(std::string text) const {
    Error e = *this;
    e.text_ = std::move(text);
    return e;
  }

  // The same error, answered with its own message rather than the catalogue's text for its code.
  Error WithOwnMessage() const {
    if (!response_) return *this;
    ResponseError r = *response_;
    r.own_message = true;
    Error e = *this;
    e.response_ = std::make_shared<const ResponseError>(std::move(r));
    return e;
  }

  const std::string& Text() const { return text_; }
  bool IsResponse() const { return response_ != nullptr; }
  const ResponseError* AsResponse() const { return response_.get(); }
  // The business code when this is a response error, else 0.
  int Code() const { return response_ ? response_->code : 0; }
  // The database driver's code of the innermost database error ("mysql:1062"); empty when none.
  const std::string& NativeCode() const { return native_code_; }

 private:
  std::string text_;
  std::shared_ptr<const ResponseError> response_;
  std::string native_code_;
};

// Formats "text %w"-style contexts: Errorf("读etcd配置错误:{}", err) keeps err's ResponseError.
template <typename... Args>
Error Errorf(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return inner.Context(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ds

template <>
struct fmt::formatter<ds::Error> : fmt::formatter<std::string_view> {
  auto format(const ds::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
