// The answers of the HTTP front end: the success writer (JSON, "__project_id__" filled on GET,
// "\u0027" turned into an apostrophe) and the error writer (ErrorItem or the field form, localised
// through the message catalogue, cause logged by status).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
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

// "Not implemented": the answer of routes whose operation is not wired (501, code 501).
Error NotImplemented(const std::string& what);

}  // namespace ds::http
