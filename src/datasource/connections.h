// Connections: the connection pool. One reader-writer lock guards the counter and the three maps;
// opening and pinging happen outside it, closers of dropped connections run under it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/thread_annotations.h"
#include "datasource/conn_pool.h"
#include "sqldb/db.h"

namespace ds::datasource {

class Connections final : public ConnPool {
 public:
  explicit Connections(sqldb::Options client_options = {}) : client_options_(client_options) {}
  ~Connections() override = default;

  Status BuildAndStore(const metadb::Ctx& ctx, const DBDataSource& src) override;
  Result<OpenedConn> BuildConnection(const metadb::Ctx& ctx, const DBSettings& settings) override;
  void CloseAll() override;
  int ConnectionsCount() override;
  Status EditConnection(const metadb::Ctx& ctx, const std::string& project_id, const std::string& id,
                        const DBSettings& settings) override;
  bool Handleable(DBType type) override;
  std::optional<Connection> LoadConnection(const std::string& project_id, const std::string& id) override;
  DBDataSource MaybeDropConnection(const std::string& project_id, const std::string& id) override;
  Status StoreNewConnection(const metadb::Ctx& ctx, Connection conn) override;

  // Per source kind ("mysql", "postgres", ...): the pooled sources and the client connections their
  // handles hold open, for the metrics.
  struct KindFigures {
    int sources = 0;
    int client_connections = 0;
  };
  std::map<std::string, KindFigures> FiguresByKind();

 private:
  enum class Found { kNone, kID, kDSN };
  Found CheckDuplicate(const std::string& conn_id, const std::string& dsn);
  // Under the write lock: binds conn_id to a stored id or DSN when one appeared meanwhile (returns
  // true, the caller closes its surplus handle), else stores conn under a new number.
  bool BindOrStoreLocked(const std::string& conn_id, const std::string& dsn, Connection conn) REQUIRES(mu_);

  Result<OpenedConn> Build(const metadb::Ctx& ctx, const DBSettings& settings,
                           const sqldb::Options& client_options);

  const sqldb::Options client_options_;

  SharedMutex mu_;
  std::uint64_t counter_ GUARDED_BY(mu_) = 0;                         // last number handed out
  std::map<std::string, std::uint64_t> ds_id_2_uid_ GUARDED_BY(mu_);  // connection id -> number
  std::map<std::string, std::uint64_t> dsn_2_uid_ GUARDED_BY(mu_);    // DSN -> number
  std::map<std::uint64_t, Connection> conns_ GUARDED_BY(mu_);         // number -> stored connection
};

}  // namespace ds::datasource
