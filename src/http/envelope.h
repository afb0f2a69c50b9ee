// The answers of the HTTP front end: the success writer (JSON, "__project_id__" filled on GET,
// "\u0027" turned into an apostrophe) and the error writer (ErrorItem or the field form, localised
// through the message texts, cause logged by status). Route handlers return a `Reply` or an error
// (`Answer`); `Respond` turns such a handler into a chain step, so errors are written in one place.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "http/context.h"

namespace ds::http {

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";

// Writes a serialized JSON body as a success answer. Ignored when an answer was already written.
void WriteJsonText(Context& ctx, int status, std::string body);
void WriteJson(Context& ctx, int status, const nlohmann::json& value);
void WriteJson(Context& ctx, int status, const nlohmann::ordered_json& value);
// Writes bytes unchanged with a content type (no substitutions).
void WriteRaw(Context& ctx, int status, std::string content_type, std::string body);

// Writes an error answer. A ResponseError is used as it is; a plain error becomes a 400 with code 400
// whose message is its text. `status_override` (when non-zero) replaces the status for this answer.
void WriteError(Context& ctx, const Error& err, int status_override = 0);
// The internal error (an absent error value).
void WriteInternalError(Context& ctx);

// The body of an error answer: ErrorItem {code, message, field, detail}, or {code, message, detail,
// <field>: message} when the error names a field. Exposed for the gRPC front end and tests.
nlohmann::ordered_json ErrorBody(const ResponseError& r, const std::string& message);

// A successful answer as a value: status, extra header fields and a body of one kind. Header fields
// are set before the body is written, so their order on the wire matches a direct write.
class Reply {
 public:
  enum class Kind {
    kJson,   // JSON text, written through WriteJsonText (with its substitutions)
    kRaw,    // bytes written unchanged with `content_type`
    kEmpty,  // the status alone: no body and no content type
  };

  static Reply Json(const nlohmann::json& value, int status = 200);
  static Reply Json(const nlohmann::ordered_json& value, int status = 200);
  static Reply JsonText(std::string text, int status = 200) {
    return Reply(Kind::kJson, status, {}, std::move(text));
  }
  static Reply Raw(std::string content_type, std::string body, int status = 200) {
    return Reply(Kind::kRaw, status, std::move(content_type), std::move(body));
  }
  static Reply Empty(int status = 200) { return Reply(Kind::kEmpty, status, {}, {}); }

  // Adds a header field to the answer (set, replacing earlier fields of that name).
  Reply& WithHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& content_type() const { return content_type_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  Reply(Kind kind, int status, std::string content_type, std::string body)
      : kind_(kind), status_(status), content_type_(std::move(content_type)), body_(std::move(body)) {}

  Kind kind_;
  int status_;
  std::string content_type_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// What a route handler returns: the reply, or the error the frame writes.
using Answer = Result<Reply>;
using AnswerHandler = std::function<Answer(Context&)>;

// Writes a reply (ignored when an answer was already written).
void WriteReply(Context& ctx, Reply reply);
// Writes the answer: the reply, or the error through WriteError.
void WriteAnswer(Context& ctx, Answer answer);
// The chain step that runs `handler` and writes what it returns.
Handler Respond(AnswerHandler handler);

// "Not implemented": the answer of routes whose operation is not wired (501, code 501).
Error NotImplemented(const std::string& what);

}  // namespace ds::http
