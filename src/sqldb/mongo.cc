#include "sqldb/mongo.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <mutex>

namespace ds::sqldb {
namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

class MongoDatabaseImpl final : public MongoDatabase {
 public:
  MongoDatabaseImpl(mongoc_client_pool_t* pool, std::string name) : pool_(pool), name_(std::move(name)) {}
  ~MongoDatabaseImpl() override { Disconnect(); }

  const std::string& name() const override { return name_; }

  Status Ping(Deadline deadline) override {
    std::lock_guard lock(mu_);
    if (pool_ == nullptr) return Error::Plain("client is disconnected");
    mongoc_client_t* client = mongoc_client_pool_pop(pool_);
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_INT32(&cmd, "ping", 1);
    if (deadline) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
              .count();
      BSON_APPEND_INT64(&cmd, "maxTimeMS", ms > 0 ? ms : 1);
    }
    bson_error_t err;
    const bool ok = mongoc_client_command_simple(client, "admin", &cmd, nullptr, nullptr, &err);
    bson_destroy(&cmd);
    mongoc_client_pool_push(pool_, client);
    if (!ok) return Error::Plain(err.message);
    return Ok();
  }

  void Disconnect() override {
    std::lock_guard lock(mu_);
    if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }

 private:
  std::mutex mu_;
  mongoc_client_pool_t* pool_;  // guarded by mu_ (null once disconnected)
  const std::string name_;
};

}  // namespace

Result<std::shared_ptr<MongoDatabase>> ConnectMongo(std::string_view uri_text, std::string_view db_name,
                                                    Deadline deadline) {
  InitOnce();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(std::string(uri_text).c_str(), &err);
  if (uri == nullptr) return Error::Plain(err.message);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 20);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, 30000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, 30000);
  if (const auto left = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                       *deadline - std::chrono::steady_clock::now())
                                       .count()
                                 : 0;
      left > 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, static_cast<int32_t>(left));
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, static_cast<int32_t>(left));
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (pool == nullptr) return Error::Plain(err.message);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<MongoDatabase>(std::make_shared<MongoDatabaseImpl>(pool, std::string(db_name)));
}

}  // namespace ds::sqldb
