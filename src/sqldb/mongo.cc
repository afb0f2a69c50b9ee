/*
 * Connects to a MongoDB server through libmongoc and returns a shared handle that can ping it and
 * close the connection pool. Both ConnectMongo overloads build a mongoc_uri_t, one from parts and
 * one from text, and hand its ownership to ConnectUri, which sets the time bounds and wraps a new
 * client pool in MongoDatabaseImpl. No command is sent while connecting, so an unreachable server
 * first shows up in Ping. One mutex guards the pool pointer, which is null after Disconnect.
 */
#include "sqldb/mongo.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include "common/thread_annotations.h"

namespace ds::sqldb {
namespace {

// Bounds socket reads and writes, and also caps the selection and connect timeouts when the
// deadline is later or absent.
constexpr int32_t kIoTimeoutMs = 60000;

// libmongoc must be initialised before its other calls, so both ConnectMongo overloads start here;
// call_once makes concurrent first callers wait until it is done.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

class MongoDatabaseImpl final : public MongoDatabase {
 public:
  MongoDatabaseImpl(mongoc_client_pool_t* pool, std::string name) : pool_(pool), name_(std::move(name)) {}
  ~MongoDatabaseImpl() override { Disconnect(); }

  const std::string& name() const override { return name_; }

  // Holds mu_ for the whole command, so Disconnect cannot destroy the pool while a client is out.
  // Concurrent pings on one handle therefore run one after another.
  Status Ping(const Deadline& deadline) override {
    if (deadline.Done()) return Error::Plain(deadline.Reason());
    MutexLock lock(mu_);
    if (pool_ == nullptr) return Error::Plain("client is disconnected");
    mongoc_client_t* client = mongoc_client_pool_pop(pool_);
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_INT32(&cmd, "ping", 1);
    if (const auto left = deadline.Left()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      // A maxTimeMS of 0 means no limit, so a remainder of 0.4 ms, which truncates to 0, is sent
      // as 1.
      BSON_APPEND_INT64(&cmd, "maxTimeMS", ms > 0 ? ms : 1);
    }
    bson_error_t err;
    const bool ok = mongoc_client_command_simple(client, "admin", &cmd, nullptr, nullptr, &err);
    bson_destroy(&cmd);
    // Returned on success and failure alike, since the pool needs its clients back before it is
    // destroyed.
    mongoc_client_pool_push(pool_, client);
    if (!ok) return Error::Plain(err.message);
    return Ok();
  }

  // A second call, such as the destructor's after an explicit Disconnect, finds null and changes
  // nothing.
  void Disconnect() override {
    MutexLock lock(mu_);
    if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }

 private:
  Mutex mu_;
  mongoc_client_pool_t* pool_ GUARDED_BY(mu_);  // null once disconnected
  const std::string name_;
};

}  // namespace

namespace {
Result<std::shared_ptr<MongoDatabase>> ConnectUri(mongoc_uri_t* uri, std::string_view db_name,
                                                  const Deadline& deadline);
}  // namespace

Result<std::shared_ptr<MongoDatabase>> ConnectMongo(const MongoTarget& t, std::string_view db_name,
                                                    const Deadline& deadline) {
  InitOnce();
  // Checked before the cast to uint16_t, which would turn 65537 into port 1.
  if (t.port <= 0 || t.port > 65535) return Error::Plain(fmt::format("invalid port {}", t.port));
  mongoc_uri_t* uri = mongoc_uri_new_for_host_port(t.host.c_str(), static_cast<uint16_t>(t.port));
  if (uri == nullptr) return Error::Plain(fmt::format("invalid host {}", t.host));
  if ((!t.user.empty() && !mongoc_uri_set_username(uri, t.user.c_str())) ||
      (!t.password.empty() && !mongoc_uri_set_password(uri, t.password.c_str())) ||
      (!t.auth_source.empty() && !mongoc_uri_set_auth_source(uri, t.auth_source.c_str()))) {
    // ConnectUri has not taken the URI yet, so it is freed here.
    mongoc_uri_destroy(uri);
    return Error::Plain("invalid Mongo credentials");
  }
  return ConnectUri(uri, db_name, deadline);
}

Result<std::shared_ptr<MongoDatabase>> ConnectMongo(std::string_view uri_text, std::string_view db_name,
                                                    const Deadline& deadline) {
  InitOnce();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(std::string(uri_text).c_str(), &err);
  if (uri == nullptr) return Error::Plain(err.message);
  return ConnectUri(uri, db_name, deadline);
}

namespace {
// Takes the URI, sets the pool and time bounds and makes the client pool.
Result<std::shared_ptr<MongoDatabase>> ConnectUri(mongoc_uri_t* uri, std::string_view db_name,
                                                  const Deadline& deadline) {
  bson_error_t err;
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 20);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, 30000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, 30000);
  // Every read and write on the server's sockets ends after the I/O bound (a server that accepts and
  // then stalls cannot hold a caller).
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kIoTimeoutMs);
  // With 5 s left both timeouts below become 5000; with two minutes left they stay at 60000.
  int64_t left = kIoTimeoutMs;
  if (const auto l = deadline.Left())
    left = std::min<int64_t>(left, std::chrono::duration_cast<std::chrono::milliseconds>(*l).count());
  if (left > 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, static_cast<int32_t>(left));
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, static_cast<int32_t>(left));
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  // The pool keeps its own copy, so the URI is freed whether or not the pool was made.
  mongoc_uri_destroy(uri);
  if (pool == nullptr) return Error::Plain(err.message);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<MongoDatabase>(std::make_shared<MongoDatabaseImpl>(pool, std::string(db_name)));
}
}  // namespace

}  // namespace ds::sqldb
