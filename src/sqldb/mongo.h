// MongoDatabase: a database handle on a MongoDB server through libmongoc — a client pool (at most 20
// connections, heartbeat every 30 s, idle connections closed after 30 s) and the database name.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sqldb/db.h"

namespace ds::sqldb {

class MongoDatabase {
 public:
  virtual ~MongoDatabase() = default;
  virtual const std::string& name() const = 0;
  // Runs the "ping" command on the admin database within the deadline.
  virtual Status Ping(const Deadline& deadline = Deadline::Background()) = 0;
  // Closes the client; later pings fail.
  virtual void Disconnect() = 0;
};

// A MongoDB server given by parts: each value is set on the URI through the client library's own
// setters, so no character of a user name or password can change what the URI says.
struct MongoTarget {
  std::string host;
  int port = 27017;
  std::string user, password;
  std::string auth_source = "admin";
};
Result<std::shared_ptr<MongoDatabase>> ConnectMongo(const MongoTarget& target, std::string_view db_name,
                                                    const Deadline& deadline = Deadline::Background());

// Makes the client from the URI (failing on a malformed one) and binds the database db_name.
Result<std::shared_ptr<MongoDatabase>> ConnectMongo(std::string_view uri, std::string_view db_name,
                                                    const Deadline& deadline = Deadline::Background());

}  // namespace ds::sqldb
