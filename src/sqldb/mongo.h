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
  virtual Status Ping(Deadline deadline = {}) = 0;
  // Closes the client; later pings fail.
  virtual void Disconnect() = 0;
};

// Makes the client from the URI (failing on a malformed one) and binds the database db_name.
Result<std::shared_ptr<MongoDatabase>> ConnectMongo(std::string_view uri, std::string_view db_name,
                                                    Deadline deadline = {});

}  // namespace ds::sqldb
