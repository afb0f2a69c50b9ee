// One HTTP exchange as the middleware chain and the handlers see it: the request (path already
// percent-decoded, query parsed), the answer being built, the route's parameters, the language,
// the verified token, the log context and the span. A Context is used by one thread at a time (the
// connection's I/O thread, or the worker that runs a handler that may block).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/token_service.h"
#include "common/deadline.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"
#include "http/rate_limiter.h"
#include "trace/span.h"

namespace ds::http {

class MessageTexts;

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  const std::string* Find(std::string_view name) const;
  // The first value, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;                                      // as received
  std::string path;                                        // percent-decoded
  std::string raw_query;                                   // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs in order
  Headers headers;
  std::string body;
  std::string peer;  // client address "ip:port" of the connection
  // The verdict on the request's token when the engine already checked it on the I/O thread (before the
  // body is read), so the token is checked once per request.
  std::optional<Result<auth::TokenClaims>> token_verdict;
  // The rate limiter's decision for `rate_key` when the engine already counted the request on the I/O
  // thread; the rate step then uses it instead of counting again.
  std::optional<Result<RateDecision>> rate_decision;
  std::string rate_key;

  // The first value of a query parameter, or the empty text.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // an answer was written; later writes are ignored
};

class Context;
using Handler = std::function<void(Context&)>;

class Context {
 public:
  Request req;
  Response res;

  std::vector<std::pair<std::string, std::string>> params;  // route parameters
  std::string route;                                        // matched pattern; empty when none
  std::string lang = "zh";
  std::optional<auth::TokenClaims> token;  // set by the token middleware once verified
  log::Context log;
  trace::Span span;
  // The request's time limit (the server's per-request timeout), handed to every call made for it.
  Deadline deadline = Deadline::Background();
  const MessageTexts* messages = nullptr;
  const auth::TokenService* tokens = nullptr;
  // Set when the engine prepared the request: the path and query are decoded (target_error names a
  // malformed escape, which is answered 400).
  bool target_decoded = false;
  std::string target_error;

  std::string Param(std::string_view name) const;
  bool DeadlineExceeded() const { return deadline.Done(); }

  // Runs the rest of the chain (gin-style): each step calls Next() to go on, or writes an answer and
  // returns without calling it.
  void Next();
  void SetChain(const std::vector<Handler>* chain) {
    chain_ = chain;
    index_ = 0;
  }

 private:
  const std::vector<Handler>* chain_ = nullptr;
  size_t index_ = 0;
};

// The message texts as the frame needs them (adapter over the service's i18n messages).
class MessageTexts {
 public:
  virtual ~MessageTexts() = default;
  // The text of an error's code in `lang` with {{.Name}} placeholders filled from its data; empty when
  // the error keeps its own message (no text for the code, or one that does not fit this error).
  virtual std::string ForError(const std::string& lang, const ResponseError& error) const = 0;
  // Languages that have a message file, in file-name order (the Accept-Language candidates).
  virtual std::vector<std::string> Languages() const = 0;
};

}  // namespace ds::http
