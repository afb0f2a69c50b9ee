// ConnPool: the process-wide pool of live connections to the external databases of all projects,
// keyed by project and data-source id and shared among all sources whose connection strings (DSNs)
// are equal. Connections is the implementation. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "datasource/connection.h"
#include "metadb/ctx.h"
#include "model/db_data_source.h"

namespace ds::datasource {

// The id of the built-in data source: its own connection id in every project.
inline constexpr const char* kPredefinedID = "VORTEL_PREDEFINED";

class ConnPool {
 public:
  virtual ~ConnPool() = default;

  // Opens and stores the connection of a source, reusing a bound id or a stored equal DSN.
  virtual Status BuildAndStore(const metadb::Ctx& ctx, const DBDataSource& src) = 0;
  // Opens and pings a connection without storing it.
  virtual Result<OpenedConn> BuildConnection(const metadb::Ctx& ctx, const DBSettings& settings) = 0;
  // Closes every stored connection and empties the pool (which stays usable).
  virtual void CloseAll() = 0;
  // Distinct open connections (not sources).
  virtual int ConnectionsCount() = 0;
  // Drops the source's connection and opens one with the new settings, when it had one.
  virtual Status EditConnection(const metadb::Ctx& ctx, const std::string& project_id, const std::string& id,
                                const DBSettings& settings) = 0;
  virtual bool Handleable(DBType type) = 0;
  // The stored connection of the source (the record of the source that opened it), or nullopt.
  virtual std::optional<Connection> LoadConnection(const std::string& project_id, const std::string& id) = 0;
  // Unbinds the source; closes its connection when no other source uses it and returns the stored
  // record then, else an empty record.
  virtual DBDataSource MaybeDropConnection(const std::string& project_id, const std::string& id) = 0;
  // Stores a connection the caller opened, after pinging it. A handle the pool does not keep (the id
  // is bound or the DSN stored already) is closed by the pool.
  virtual Status StoreNewConnection(const metadb::Ctx& ctx, Connection conn) = 0;
};

// The connection id: "VORTEL_PREDEFINED" itself, else project + "_" + id.
std::string ConnectionID(const std::string& project_id, const std::string& id);

}  // namespace ds::datasource
