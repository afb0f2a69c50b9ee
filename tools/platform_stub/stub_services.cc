/*
 * Answers the platform's gRPC calls from one seed document held in a State object that the service
 * classes share. A caller first gets a token through one of the Token methods, which match its key
 * pair against the seed. The other methods check that token, then let the seed inject a failure,
 * and only then look up data or append a log entry. Failures travel inside the response body while
 * the gRPC status stays OK, so helpers that return a failure have already filled in the reply.
 */
#include "platform_stub/stub_services.h"

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "platform/platform.grpc.pb.h"

namespace platform_stub {
namespace {

using nlohmann::json;

// Issue numbers start at 1, which leaves 0 free for Authorize to mean "not authorised". The expiry
// uses the steady clock, so setting the system time neither shortens nor extends a token's life.
struct TokenInfo {
  int seq = 0;
  std::chrono::steady_clock::time_point expiry;
};

// Seed, tokens and the log file shared by all services.
class State {
 public:
  explicit State(StubOptions o) : opts_(std::move(o)) {}

  // Read without the mutex: nothing changes the seed after construction, and that must stay so
  // while gRPC threads call in parallel.
  const json& Seed() const { return opts_.seed; }

  // Returns gRPC OK on purpose of form: the call itself succeeded, and the client learns of the
  // failure from status and code in the body.
  grpc::Status Fail(api::Response* r, int code, std::string info, std::string detail) {
    r->set_status(false);
    r->set_code(code);
    r->set_info(std::move(info));
    r->set_detail(std::move(detail));
    return grpc::Status::OK;
  }
  // A null result leaves the result field unset, and an array also sets count: two projects give
  // count 2.
  grpc::Status Reply(api::Response* r, const json& result) {
    r->set_status(true);
    r->set_code(200);
    r->set_info("成功");
    if (!result.is_null()) r->set_result(result.dump());
    if (result.is_array()) r->set_count(static_cast<int64_t>(result.size()));
    return grpc::Status::OK;
  }

  // A failure the seed asks for on this method ("failures": {"LogService.Create": {...}}).
  bool Injected(const std::string& method, api::Response* r) {
    // Fields left out of the seed's entry get defaults, so an empty object for a method yields
    // code 500 with "stub failure". Callers run Authorize first, hence a bad token still gets 401
    // on a method set to fail.
    auto f = Seed().value("failures", json::object());
    if (!f.contains(method)) return false;
    const auto& v = f[method];
    Fail(r, v.value("code", 500), v.value("info", "stub failure"), v.value("detail", "injected by seed"));
    return true;
  }

  // gRPC metadata keys are lower case, so key must be too. The value is not null-terminated, which
  // is why it is copied by its size.
  static std::string Meta(const grpc::ServerContext* ctx, const std::string& key) {
    auto it = ctx->client_metadata().find(key);
    if (it == ctx->client_metadata().end()) return {};
    return std::string(it->second.data(), it->second.size());
  }
  // A call without the header belongs to project "default", the same fallback Issue uses for a key
  // pair that names no project.
  static std::string ProjectOf(const grpc::ServerContext* ctx) {
    auto p = Meta(ctx, "x-request-project");
    return p.empty() ? "default" : p;
  }

  // The token's issue number, or 0 with a failure reply when the call is not authorised.
  int Authorize(const grpc::ServerContext* ctx, api::Response* r) {
    std::string tok = Meta(ctx, "authorization");
    // The seven characters of "Bearer " are cut off; a token sent without the prefix is looked up
    // as it is.
    if (tok.rfind("Bearer ", 0) == 0) tok = tok.substr(7);
    std::lock_guard lock(mu_);
    auto it = tokens_.find(tok);
    if (it == tokens_.end() || std::chrono::steady_clock::now() >= it->second.expiry) {
      Fail(r, 401, "令牌无效", "missing, unknown or expired access token");
      return 0;
    }
    return it->second.seq;
  }

  // The first key pair that matches in type, ak and sk wins. Pairs of type "project" must also
  // belong to the given project, while for other types that argument is ignored.
  grpc::Status Issue(const platform::TokenRequest& req, const std::string& type, const std::string& project,
                     api::Response* r) {
    for (const auto& c : Seed().value("credentials", json::array())) {
      if (c.value("type", "") != type || c.value("ak", "") != req.ak() || c.value("sk", "") != req.sk())
        continue;
      if (type == "project" && c.value("project", "default") != project) continue;
      // Authorize refuses a token from the moment of its expiry, so a seed with "tokenTtl": 0
      // issues tokens that are already expired when used, handy for exercising renewal.
      int64_t ttl = Seed().value("tokenTtl", int64_t{3600});
      // One generator per thread, so drawing numbers needs no lock.
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      std::lock_guard lock(mu_);
      int seq = ++issued_;
      // The issue number alone makes the token unique, even if two random parts were equal.
      std::string tok = "stub-" + std::to_string(seq) + "-" + std::to_string(rng());
      tokens_[tok] = {seq, std::chrono::steady_clock::now() + std::chrono::seconds(ttl)};
      return Reply(r, {{"token", tok}, {"expiresIn", ttl}});
    }
    return Fail(r, 401, "ak、sk错误", "unknown access key pair for " + type);
  }

  // Returns a copy of the first project with this id, so callers may index into it without
  // touching the shared seed.
  std::optional<json> Project(const std::string& id) const {
    for (const auto& p : Seed().value("projects", json::array())) {
      if (p.value("id", "") == id) return p;
    }
    return std::nullopt;
  }

  void AppendLog(const std::string& project, int token_seq, const json& entry) {
    // Held across the write so that entries from parallel calls do not mix within a line.
    std::lock_guard lock(mu_);
    if (opts_.log_file.empty()) return;
    json line{{"time", std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()},
              {"project", project},
              {"tokenSeq", token_seq},
              {"entry", entry}};
    // The file is opened, flushed and closed for each entry, so a reader finds the line by the
    // time the caller gets its reply.
    std::ofstream(opts_.log_file, std::ios::app) << line.dump() << "\n" << std::flush;
  }

 private:
  StubOptions opts_;
  std::mutex mu_;  // guards tokens_, issued_ and the log file
  std::map<std::string, TokenInfo> tokens_;
  // The last number handed out; it is raised before use, so the first token gets 1.
  int issued_ = 0;
};

// Works on its own copy, so the seed keeps the sections removed here. Erasing a key the project
// lacks does nothing.
json PublicProject(json p) {
  for (const char* k : {"settings", "tables", "records", "variables"}) p.erase(k);
  return p;
}

class ProjectSvc final : public platform::ProjectService::Service {
 public:
  explicit ProjectSvc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  grpc::Status Query(grpc::ServerContext* ctx, const api::QueryRequest*, api::Response* r) override {
    // Authorize's 0 stops the test before Injected runs, so the 401 it wrote is not overwritten.
    // Whichever check fired has filled r, and OK merely sends it.
    if (!s_->Authorize(ctx, r) || s_->Injected("ProjectService.Query", r)) return grpc::Status::OK;
    json out = json::array();
    for (const auto& p : s_->Seed().value("projects", json::array())) out.push_back(PublicProject(p));
    return s_->Reply(r, out);
  }
  grpc::Status QueryAvailable(grpc::ServerContext* ctx, const platform::Empty*, api::Response* r) override {
    if (!s_->Authorize(ctx, r) || s_->Injected("ProjectService.QueryAvailable", r)) return grpc::Status::OK;
    json out = json::array();
    for (const auto& p : s_->Seed().value("projects", json::array())) {
      // A project without the "available" key counts as available; only an explicit false hides
      // it.
      if (p.value("available", true)) out.push_back(PublicProject(p));
    }
    return s_->Reply(r, out);
  }
  grpc::Status Token(grpc::ServerContext*, const platform::TokenRequest* req, api::Response* r) override {
    // Tenant key pairs are not tied to a project, so the project is passed empty.
    return s_->Issue(*req, "tenant", "", r);
  }

 private:
  std::shared_ptr<State> s_;
};

class AuthSvc final : public platform::AuthService::Service {
 public:
  explicit AuthSvc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  grpc::Status Token(grpc::ServerContext* ctx, const platform::TokenRequest* req, api::Response* r) override {
    return s_->Issue(*req, "project", State::ProjectOf(ctx), r);
  }

 private:
  std::shared_ptr<State> s_;
};

// Looks up the caller's project; replies with a failure when it is unknown.
std::optional<json> ProjectFor(State& s, grpc::ServerContext* ctx, api::Response* r) {
  std::string id = State::ProjectOf(ctx);
  auto p = s.Project(id);
  if (!p) s.Fail(r, 404, "项目不存在", "project " + id + " not found");
  return p;
}

class SettingSvc final : public platform::SettingService::Service {
 public:
  explicit SettingSvc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  grpc::Status Query(grpc::ServerContext* ctx, const api::QueryRequest*, api::Response* r) override {
    if (!s_->Authorize(ctx, r) || s_->Injected("SettingService.Query", r)) return grpc::Status::OK;
    auto p = ProjectFor(*s_, ctx, r);
    if (!p) return grpc::Status::OK;
    // A project without settings answers an empty array with count 0, not a failure.
    return s_->Reply(r, p->value("settings", json::array()));
  }

 private:
  std::shared_ptr<State> s_;
};

// Answers the member `id` of the project's object `section`, or a not-found failure.
grpc::Status Lookup(State& s, grpc::ServerContext* ctx, api::Response* r, const std::string& method,
                    const std::string& section, const std::string& id) {
  if (!s.Authorize(ctx, r) || s.Injected(method, r)) return grpc::Status::OK;
  auto p = ProjectFor(s, ctx, r);
  if (!p) return grpc::Status::OK;
  auto sec = p->value(section, json::object());
  // A section that is not an object is treated like a missing id: both end in 404.
  if (!sec.is_object() || !sec.contains(id))
    return s.Fail(r, 404, "数据不存在", section + " " + id + " not found");
  return s.Reply(r, sec[id]);
}

class TableSchemaSvc final : public platform::TableSchemaService::Service {
 public:
  explicit TableSchemaSvc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  grpc::Status Get(grpc::ServerContext* ctx, const api::GetOrDeleteRequest* req, api::Response* r) override {
    return Lookup(*s_, ctx, r, "TableSchemaService.Get", "tables", req->id());
  }

 private:
  std::shared_ptr<State> s_;
};

class SystemVariableSvc final : public platform::SystemVariableService::Service {
 public:
  explicit SystemVariableSvc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  grpc::Status Get(grpc::ServerContext* ctx, const api::GetOrDeleteRequest* req, api::Response* r) override {
    return Lookup(*s_, ctx, r, "SystemVariableService.Get", "variables", req->id());
  }

 private:
  std::shared_ptr<State> s_;
};

class RecordSvc final : public platform::RecordService::Service {
 public:
  explicit RecordSvc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  grpc::Status Get(grpc::ServerContext* ctx, const platform::RecordRequest* req, api::Response* r) override {
    if (!s_->Authorize(ctx, r) || s_->Injected("RecordService.Get", r)) return grpc::Status::OK;
    auto p = ProjectFor(*s_, ctx, r);
    if (!p) return grpc::Status::OK;
    auto records = p->value("records", json::object());
    // The project's records are searched first, by kind and then id, so an entry under
    // records.table takes precedence over the table schema used as fallback below.
    if (records.contains(req->kind()) && records[req->kind()].contains(req->id())) {
      return s_->Reply(r, records[req->kind()][req->id()]);
    }
    // A work-table definition is its schema record.
    auto tables = p->value("tables", json::object());
    if (req->kind() == "table" && tables.contains(req->id())) return s_->Reply(r, tables[req->id()]);
    return s_->Fail(r, 404, "数据不存在", req->kind() + " " + req->id() + " not found");
  }

 private:
  std::shared_ptr<State> s_;
};

class LogSvc final : public platform::LogService::Service {
 public:
  explicit LogSvc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  grpc::Status Create(grpc::ServerContext* ctx, const api::CreateRequest* req, api::Response* r) override {
    // The issue number is kept because it goes into the log line as tokenSeq, which shows whether
    // two entries came in under the same token or a renewed one.
    int seq = s_->Authorize(ctx, r);
    if (!seq || s_->Injected("LogService.Create", r)) return grpc::Status::OK;
    auto entry = json::parse(req->data(), nullptr, false);
    if (entry.is_discarded() || !entry.is_object())
      return s_->Fail(r, 400, "参数错误", "entry is not a JSON object");
    s_->AppendLog(State::ProjectOf(ctx), seq, entry);
    // A null result means success without a result field.
    return s_->Reply(r, json());
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

// The services hold the same State, so a token issued by one is accepted by the others, and the
// State lives until the last of them is destroyed.
std::vector<std::shared_ptr<grpc::Service>> MakeServices(StubOptions options) {
  auto s = std::make_shared<State>(std::move(options));
  return {std::make_shared<ProjectSvc>(s),       std::make_shared<AuthSvc>(s),
          std::make_shared<SettingSvc>(s),       std::make_shared<TableSchemaSvc>(s),
          std::make_shared<RecordSvc>(s),        std::make_shared<LogSvc>(s),
          std::make_shared<SystemVariableSvc>(s)};
}

}  // namespace platform_stub
