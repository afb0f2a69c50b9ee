// The call frame every gRPC call passes, outermost first: deadline, token check (with the "spm"
// exchange), recovery, a server span, the project step, the rate limit, the error conversion into
// replies (when message catalogues are loaded) and the provider. A failure before the error
// conversion ends the call with gRPC status UNKNOWN and the error's own text; an exception escaping
// a later step ends it with INTERNAL "unknown request error". Read-only after construction; one Frame
// serves all calls concurrently.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/api.pb.h"
#include "auth/token_service.h"
#include "common/result.h"
#include "http/rate_limiter.h"
#include "i18n/messages.h"
#include "rpc/call.h"
#include "trace/span.h"

namespace grpc {
class ServerContextBase;  // <grpcpp/server_context.h> brings lock-annotation macros of the same names as ours
}  // namespace grpc

namespace ds::rpc {

struct FrameOptions {
  int timeout_sec = 0;     // App.Server.GRPC.Timeout; 0: only the client's own deadline
  std::string root_user;   // App.Root.UserName: the user of project tokens issued for "spm" callers
  int64_t rate_count = 0;  // App.RateLimiter.Count: calls per second and project
};

struct FrameDeps {
  std::shared_ptr<const auth::TokenService> tokens;  // required
  std::shared_ptr<const trace::Tracer> tracer;       // null: no spans
  std::shared_ptr<http::RateLimiter> limiter;        // null: no rate limit
  // The catalogues of error replies, by language ("zh", "en"); null: provider failures end the call
  // as gRPC errors instead of replies.
  std::shared_ptr<const i18n::Messages> messages;
};

// Fields 2 to 4 of an error reply (status false, result empty, count 0).
struct ErrorReply {
  int32_t code = 0;
  std::string info;
  std::string detail;
};

// `UnaryError` for one failure: the response error (or the bad-request template around a plain
// error), localised in `lang` when a catalogue of exactly that name exists, else code 400 with the
// response error's message. Logs the cause (with the stack from status 500 on).
ErrorReply ConvertError(const Error& e, const std::string& lang, const i18n::Messages& messages,
                        const log::Context& log);

// The escape \u0027 in a JSON text written as the apostrophe it stands for. Only real escapes are
// replaced (a backslash preceded by an even number of backslashes), so the text keeps its meaning
// and stays valid JSON; "\\u0027" (an escaped backslash followed by "u0027") is left alone.
std::string UnescapeApostrophes(std::string text);

class Frame {
 public:
  Frame(FrameDeps deps, FrameOptions options);

  // Runs `provider` inside the frame and writes its reply (or an error reply) to `out`.
  template <class Reply>
  grpc::Status Unary(grpc::ServerContextBase* sc, std::string_view method, Reply* out,
                     const std::function<Result<Reply>(Call&)>& provider) const {
    return Run(
        sc, method,
        [&](Call& call) -> Status {
          DS_ASSIGN_OR_RETURN(Reply reply, provider(call));
          // Only Response replies are rewritten; a ProxyResponse carries the invocation's bytes unchanged.
          if constexpr (std::is_same_v<Reply, ::api::Response>) {
            if (deps_.messages && !reply.result().empty())
              *reply.mutable_result() = UnescapeApostrophes(std::move(*reply.mutable_result()));
          }
          *out = std::move(reply);
          return Ok();
        },
        [&](const ErrorReply& e) {
          out->Clear();
          out->set_status(false);
          out->set_code(e.code);
          out->set_info(e.info);
          out->set_detail(e.detail);
        });
  }

  // The token check (`TokenMiddleware`) on `call`: verifies the token, exchanges an "spm" token for a
  // project token (replacing the call's metadata by "x-request-project" and "authorization"), binds a
  // "project" token to the call's project.
  Status CheckToken(Call& call) const;

 private:
  grpc::Status Run(grpc::ServerContextBase* sc, std::string_view method,
                   const std::function<Status(Call&)>& body,
                   const std::function<void(const ErrorReply&)>& write_error) const;
  grpc::Status Guarded(grpc::ServerContextBase* sc, Call& call, const std::function<Status(Call&)>& body,
                       const std::function<void(const ErrorReply&)>& write_error) const;
  Status RateLimit(const Call& call) const;

  FrameDeps deps_;
  FrameOptions options_;
};

}  // namespace ds::rpc
