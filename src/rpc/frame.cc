/*
 * Wraps a gRPC call in the steps around its provider. Run builds the Call from the server context
 * and checks the token; Guarded then opens the span, applies the rate limit, runs the body and
 * turns its error into a reply. The Call carries state between the steps: CheckToken may replace
 * its metadata and sets the log user, and later steps read the result. Failures before the body
 * end the call with a gRPC error, while provider failures become ordinary replies when message
 * catalogues are present.
 */
#include "rpc/frame.h"

#include <grpcpp/server_context.h>

#include <algorithm>

#include "common/errors.h"
#include "common/log.h"
#include "common/panic.h"

namespace ds::rpc {
namespace {

constexpr char kNoToken[] = "元数据中无Token认证信息";
constexpr char kNoProject[] = "元数据中无项目id信息";
constexpr char kProjectMismatch[] = "元数据中项目id与认证中项目id不一致";
constexpr char kUnknownTokenType[] = "未知token类型";
constexpr char kTooManyRequests[] = "请求过于频繁";
// Sent to the client in place of an exception's own text, which goes to the log only.
constexpr char kInternal[] = "unknown request error";

grpc::Status Unknown(const Error& e) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.Text());
}

// "[a b]": the values of one metadata key.
std::string Values(const Metadata& md, std::string_view key) {
  std::string out = "[";
  auto [b, e] = md.equal_range(key);
  for (auto it = b; it != e; ++it) {
    if (it != b) out += " ";
    out += it->second;
  }
  return out + "]";
}

// The client's deadline is a wall-clock time, so it is carried over to the Deadline clock as time
// remaining. One already past counts as zero left, and time_point::max() means the client set
// none. A positive timeout_sec is applied on top.
Deadline CallDeadline(const grpc::ServerContextBase& sc, int timeout_sec) {
  Deadline d = Deadline::Background();
  const auto client = sc.deadline();
  if (client != std::chrono::system_clock::time_point::max()) {
    const auto left = client - std::chrono::system_clock::now();
    d = Deadline::At(Deadline::Clock::now() + std::chrono::duration_cast<Deadline::Clock::duration>(std::max(
                                                  left, std::chrono::system_clock::duration::zero())));
  }
  if (timeout_sec > 0) d = d.Timeout(std::chrono::seconds(timeout_sec));
  return d;
}

}  // namespace

std::string UnescapeApostrophes(std::string text) {
  static constexpr std::string_view kEscape = "\\u0027";
  size_t pos = text.find(kEscape);
  if (pos == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    // The backslash starts an escape only when the backslashes before it pair up among themselves.
    size_t run = 0;
    while (run < pos && text[pos - 1 - run] == '\\') ++run;
    out.append(text, from, pos - from);
    if (run % 2 == 0) {
      out += '\'';
    } else {
      out.append(kEscape);
    }
    from = pos + kEscape.size();
    pos = text.find(kEscape, from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Builds a ResponseError first, wrapping a plain error as status and code 400 with its text as
// both message and cause, then picks the text for the language. The detail is the error's own text
// in either case.
ErrorReply ConvertError(const Error& e, const std::string& lang, const i18n::Messages& messages,
                        const log::Context& log) {
  ResponseError r;
  if (const ResponseError* given = e.AsResponse()) {
    r = *given;  // a copy: shared predefined errors stay as they are
  } else {
    r.status_code = 400;
    r.code = 400;
    r.message = e.Text();
    r.cause = e.Text();
    r.has_cause = true;
  }
  if (r.has_cause) {
    // An error with a cause but no message shows the cause to the client.
    if (r.message.empty()) r.message = r.cause;
    if (r.status_code >= 500) {
      log::ErrorWithStack(log, r.cause);
    } else if (r.status_code >= 400) {
      log::Error(log, "{}", r.cause);
    }
  }
  ErrorReply out;
  out.detail = e.Text();
  const auto& catalogues = messages.AcceptLanguages();
  // The name must match exactly: "en-US" does not select an "en" catalogue. Without a match the
  // error's own code is replaced by 400.
  if (std::find(catalogues.begin(), catalogues.end(), lang) != catalogues.end()) {
    out.code = r.code;
    auto text = messages.ForError(lang, r);
    // A catalogue with no text for this error, or an empty one, falls back to the untranslated
    // message.
    out.info = text && !text->empty() ? *text : r.message;
  } else {
    out.code = 400;
    out.info = r.message;
  }
  return out;
}

Frame::Frame(FrameDeps deps, FrameOptions options) : deps_(std::move(deps)), options_(std::move(options)) {}

// Accepts two token types. An "spm" token is swapped for a project token issued to the root user;
// a "project" token must name the same project as the request. Other types are refused.
Status Frame::CheckToken(Call& call) const {
  // Holds copies of the two values, so the project id survives the metadata being cleared below.
  const MetaData md = GetMetaData(call);
  if (md.token.empty()) return Error::Plain(kNoToken);
  // The token itself is never logged.
  log::Debug(call.log, "客户端请求认证,peer addr:{},method:{},project:{}", call.peer, call.method,
             md.project_id);
  if (!deps_.tokens) return errors::InvalidToken();
  DS_ASSIGN_OR_RETURN(auth::TokenClaims claims, deps_.tokens->Parse(md.token));
  if (claims.token_type == auth::kTokenTypeSpm) {
    DS_ASSIGN_OR_RETURN(auth::TokenInfo issued,
                        deps_.tokens->Issue(options_.root_user, md.project_id, auth::kTokenTypeProject));
    // The provider sees exactly what a caller with a project token would have sent.
    call.metadata.clear();
    call.metadata.emplace("x-request-project", md.project_id);
    call.metadata.emplace("authorization", issued.access_token);
    call.log.user_id = options_.root_user;
    call.service_caller = true;
    return Ok();
  }
  if (claims.token_type == auth::kTokenTypeProject) {
    if (md.project_id.empty()) return Error::Plain(kNoProject);
    // Keeps a token issued for one project from being used on another by changing the request
    // header.
    if (md.project_id != claims.project_id) return Error::Plain(kProjectMismatch);
    call.log.user_id = claims.user_id;
    return Ok();
  }
  return Error::Plain(kUnknownTokenType);
}

// Counts per project, so project "p1" uses the key "p1:rate", and calls that name no project share
// "default:rate". An error from the limiter is returned like a refusal and ends the call. Requires
// a limiter; Guarded checks for one first.
Status Frame::RateLimit(const Call& call) const {
  const MetaData md = GetMetaData(call);
  const std::string project = md.project_id.empty() ? "default" : md.project_id;
  http::RateLimit limit{options_.rate_count, options_.rate_count, std::chrono::milliseconds(1000)};
  DS_ASSIGN_OR_RETURN(http::RateDecision d, deps_.limiter->Allow(project + ":rate", limit));
  if (!d.allowed) return Error::Plain(kTooManyRequests);
  return Ok();
}

grpc::Status Frame::Run(grpc::ServerContextBase* sc, std::string_view method,
                        const std::function<Status(Call&)>& body,
                        const std::function<void(const ErrorReply&)>& write_error) const {
  Call call;
  call.method = std::string(method);
  call.peer = PeerAddress(sc->peer());
  // The context's strings are views without a terminating null, so they are copied by length.
  for (const auto& [k, v] : sc->client_metadata())
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  // Must be copied before the token check, which may clear the metadata; the reply language is
  // later read from this copy.
  call.received = call.metadata;
  call.deadline = CallDeadline(*sc, options_.timeout_sec);
  // The token check runs before Guarded and its handlers, so it needs its own catch. A failure
  // here returns a gRPC error and never an error reply.
  try {
    if (auto st = CheckToken(call); !st.ok()) return Unknown(st.error());
  } catch (const std::exception& e) {
    log::Error(call.log, "[panic]: {}", e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, kInternal);
  }
  return Guarded(sc, call, body, write_error);
}

grpc::Status Frame::Guarded(grpc::ServerContextBase* sc, Call& call, const std::function<Status(Call&)>& body,
                            const std::function<void(const ErrorReply&)>& write_error) const {
  // Declared outside the try so that both handlers can fill it and share the logging and the
  // return below.
  std::string what;
  try {
    // Server span.
    trace::Span span;
    if (deps_.tracer) {
      span =
          deps_.tracer->Start(call.method, trace::ParseTraceparent(FirstValue(call.metadata, "traceparent")));
      call.log.otel_trace_id = span.context.trace_id;
      call.log.otel_span_id = span.context.span_id;
    }
    // The returns inside the try go through this, which records the final status in the span. It
    // moves the span away, so it may run only once per call.
    auto finish = [&](grpc::Status st) {
      if (deps_.tracer) {
        span.attributes = {{"rpc.system", "grpc"},
                           {"rpc.method", call.method},
                           {"rpc.grpc.status_code", std::to_string(static_cast<int>(st.error_code()))}};
        span.error = !st.ok();
        deps_.tracer->End(std::move(span));
      }
      return st;
    };

    // Project step.
    std::string authority;
    if (sc->c_call() != nullptr) {  // a context outside a served call has none
      const grpc::string_ref a = sc->ExperimentalGetAuthority();
      authority.assign(a.data(), a.size());
    }
    log::Debug(call.log, "客户端请求信息,peer addr:{},x-forwarded-for:{},x-real-ip:{},authority:{},method:{}",
               call.peer, Values(call.metadata, "x-forwarded-for"), Values(call.metadata, "x-real-ip"),
               authority, call.method);
    // Runs after the token check, so for a "project" token the logged project has been matched
    // against the token.
    if (const MetaData md = GetMetaData(call); !md.project_id.empty()) call.log.project_id = md.project_id;

    if (deps_.limiter) {
      if (auto st = RateLimit(call); !st.ok()) return finish(Unknown(st.error()));
    }

    Status result = body(call);
    if (result.ok()) return finish(grpc::Status::OK);
    if (!deps_.messages) return finish(Unknown(result.error()));
    // Taken from the received metadata because an exchanged "spm" call has lost its other keys by
    // now. Without "lang" the replies use "zh".
    std::string lang = FirstValue(call.received, "lang");
    if (lang.empty()) lang = "zh";
    write_error(ConvertError(result.error(), lang, *deps_.messages, call.log));
    // The error travels inside the reply, so the gRPC status and the span both show OK; callers
    // must look at the reply's own status field.
    return finish(grpc::Status::OK);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::Panic(call.log, what);
  return grpc::Status(grpc::StatusCode::INTERNAL, kInternal);
}

}  // namespace ds::rpc
