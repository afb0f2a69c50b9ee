/*
 * Writes JSON, raw, empty and error answers into ctx.res. A handler may call the writers itself or
 * return an Answer: Respond wraps such a handler, and WriteAnswer sends its error to WriteError or
 * its Reply to WriteReply. The writers test and set the `written` flag, so the first answer
 * stands.
 */
#include "http/envelope.h"

#include "common/errors.h"
#include "common/log.h"
#include "http/request_helpers.h"

namespace ds::http {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search resumes after the inserted text; otherwise a replacement that contains `from`
    // would be found again without end.
    pos += to.size();
  }
}

}  // namespace

void WriteJsonText(Context& ctx, int status, std::string body) {
  if (ctx.res.written) return;
  if (ctx.req.method == "GET") ReplaceAll(body, "__project_id__", ProjectOf(ctx));
  ReplaceAll(body, "\\u0027", "'");
  ctx.res.status = status;
  ctx.res.headers.Set("Content-Type", kJsonContentType);
  ctx.res.body = std::move(body);
  ctx.res.written = true;
}

void WriteJson(Context& ctx, int status, const nlohmann::json& value) {
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw and the answer would be lost.
  WriteJsonText(ctx, status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WriteJson(Context& ctx, int status, const nlohmann::ordered_json& value) {
  WriteJsonText(ctx, status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WriteRaw(Context& ctx, int status, std::string content_type, std::string body) {
  if (ctx.res.written) return;
  ctx.res.status = status;
  ctx.res.headers.Set("Content-Type", std::move(content_type));
  ctx.res.body = std::move(body);
  ctx.res.written = true;
}

// Without a field the body has "field" empty; with field "name" it has a "name" entry that repeats
// the message instead.
nlohmann::ordered_json ErrorBody(const ResponseError& r, const std::string& message) {
  nlohmann::ordered_json body;
  body["code"] = r.code;
  body["message"] = message;
  if (r.field.empty()) {
    body["field"] = "";
    body["detail"] = r.Text();
  } else {
    body["detail"] = r.Text();
    body[r.field] = message;
  }
  return body;
}

void WriteError(Context& ctx, const Error& err, int status_override) {
  // Every answer works on its own copy; shared predefined errors stay untouched.
  ResponseError r;
  if (const ResponseError* re = err.AsResponse()) {
    r = *re;
  } else {
    // An error of another kind becomes a 400 whose text is both message and cause, so it is logged
    // below as well.
    r.status_code = 400;
    r.code = 400;
    r.message = err.Text();
    r.cause = err.Text();
    r.has_cause = true;
  }
  // The override comes before the logging, so it decides whether the cause is also logged as a
  // stack. The code in the body is unchanged.
  if (status_override != 0) r.status_code = status_override;
  if (r.has_cause) {
    if (r.message.empty()) r.message = r.cause;
    if (r.status_code >= 500) {
      log::Context lc = ctx.log;
      lc.stack = r.cause;
      log::Error(lc, "{}", r.cause);
    } else if (r.status_code >= 400) {
      log::Error(ctx.log, "{}", r.cause);
    }
  }
  std::string message;
  // The text is the first non-empty one of the translation, the error's own message and its
  // general text.
  if (ctx.messages) message = ctx.messages->ForError(ctx.lang, r);
  if (message.empty()) message = r.message;
  if (message.empty()) message = err.Text();
  WriteJson(ctx, r.status_code, ErrorBody(r, message));
}

void WriteInternalError(Context& ctx) {
  WriteError(ctx, errors::Internal());
}

Reply Reply::Json(const nlohmann::json& value, int status) {
  return JsonText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

Reply Reply::Json(const nlohmann::ordered_json& value, int status) {
  return JsonText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

void WriteReply(Context& ctx, Reply reply) {
  if (ctx.res.written) return;
  // Headers go in before the writers run, so for JSON and raw replies the writer's Content-Type
  // replaces one given here.
  for (const auto& [name, value] : reply.headers()) ctx.res.headers.Set(name, value);
  switch (reply.kind()) {
    case Reply::Kind::kJson:
      WriteJsonText(ctx, reply.status(), reply.body());
      break;
    case Reply::Kind::kRaw:
      WriteRaw(ctx, reply.status(), reply.content_type(), reply.body());
      break;
    case Reply::Kind::kEmpty:
      ctx.res.status = reply.status();
      ctx.res.written = true;
      break;
  }
}

void WriteAnswer(Context& ctx, Answer answer) {
  if (!answer.ok()) return WriteError(ctx, answer.error());
  WriteReply(ctx, std::move(answer).value());
}

Handler Respond(AnswerHandler handler) {
  return [handler = std::move(handler)](Context& ctx) { WriteAnswer(ctx, handler(ctx)); };
}

Error NotImplemented(const std::string& what) {
  return Error::New(501, 501, nlohmann::json::object(), "功能尚未实现: " + what);
}

}  // namespace ds::http
