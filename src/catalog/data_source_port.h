// What the data-group service needs of the data-source lifecycle: "db" groups are database data sources
// whose storage and pooled connections the BI back end keeps in step. The wiring supplies the
// implementation; thread-safe.
#pragma once

#include <string>

#include "common/result.h"
#include "metadb/ctx.h"
#include "model/db_data_source.h"
#include "model/db_settings.h"

namespace ds::catalog {

class DataSourcePort {
 public:
  virtual ~DataSourcePort() = default;
  // Stores the source (id and project set in req); succeeds when stored, also when its connection could
  // not be opened.
  virtual Status SaveDatasource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req) = 0;
  // Changes the stored source req.id; a failed connection test does not fail the change.
  virtual Status UpdateDataSource(const metadb::Ctx& ctx, const DataSourceUpsertReq& req) = 0;
  // Marks its datasets corrupt, deletes the row and drops its connection.
  virtual Status DeleteDataSource(const metadb::Ctx& ctx, const std::string& project,
                                  const std::string& id) = 0;
  // Opens and closes a test connection.
  virtual Status ValidateSource(const metadb::Ctx& ctx, const DBSettings& settings) = 0;
  virtual void MaybeDropConnection(const std::string& project, const std::string& id) = 0;
};

}  // namespace ds::catalog
