// Connection: a database data source together with its live handle — a pool of SQL client
// connections for the relational kinds, a database handle for Mongo — and the function that closes
// it. Copies share the handle; closing through any copy closes it for all.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "model/db_data_source.h"
#include "sqldb/db.h"
#include "sqldb/mongo.h"

namespace ds::datasource {

using ConnHandle =
    std::variant<std::monostate, std::shared_ptr<sqldb::DB>, std::shared_ptr<sqldb::MongoDatabase>>;

// An opened handle and its closer, as BuildConnection returns them.
struct OpenedConn {
  ConnHandle conn;
  std::function<void()> cancel;  // may be empty
};

struct Connection : DBDataSource {
  ConnHandle conn;
  std::function<void()> cancel;  // closes the handle; may be empty

  Connection() = default;
  Connection(DBDataSource src, OpenedConn opened)
      : DBDataSource(std::move(src)), conn(std::move(opened.conn)), cancel(std::move(opened.cancel)) {}

  // The SQL handle, or null when the handle is of another kind.
  std::shared_ptr<sqldb::DB> SqlDB() const {
    auto* p = std::get_if<std::shared_ptr<sqldb::DB>>(&conn);
    return p ? *p : nullptr;
  }
  std::shared_ptr<sqldb::MongoDatabase> Mongo() const {
    auto* p = std::get_if<std::shared_ptr<sqldb::MongoDatabase>>(&conn);
    return p ? *p : nullptr;
  }
};

}  // namespace ds::datasource
