// DBDSG: the metadata store of database data sources — rows of the project's table data_group whose
// type is "db" — and the corrupt marks that deleting a source leaves on its datasets. With a key ring
// the settings' secrets (the password) are sealed when written and opened when read: what this store
// reads is used to connect. Thread-safe (the metadata client is).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/work_queue.h"
#include "metadb/client.h"
#include "model/db_data_source.h"
#include "secrets/key_ring.h"

namespace ds::datasource {

class DBDSG {
 public:
  // `background` runs the clearing of corrupt marks; without one the store makes its own. Without
  // `keys` settings are stored as given (and a sealed one does not open).
  explicit DBDSG(std::shared_ptr<metadb::Client> db, std::shared_ptr<WorkQueue> background = nullptr,
                 std::shared_ptr<const secrets::KeyRing> keys = nullptr);

  // Inserts the source as a "db" data group (a new UUID when it has no id); returns it with its
  // final id and creation time.
  Result<DBDataSource> CreateDBDataSource(const metadb::Ctx& ctx, DBDataSource src);
  // In one transaction: marks the project's datasets of the source corrupt ("dataSource:" + id),
  // then deletes the source's row. A missing row is only logged. Returns a record with the id.
  Result<DBDataSource> DelDBDataSourceTx(const metadb::Ctx& ctx, const std::string& project_id,
                                         const std::string& id);
  // A source whose secrets do not open fails with that error (codes 160010050-160010052).
  Result<DBDataSource> FindDataSourceById(const metadb::Ctx& ctx, const std::string& project_id,
                                          const std::string& id);
  // The project's "db" groups matching the filter (plain equalities of data_group columns; a kind
  // name under "driverType" selects by the settings' kind). Each record gets the project id; a source
  // whose secrets do not open is left out with a warning.
  Result<std::vector<DBDataSource>> FindDataSources(const metadb::Ctx& ctx, const std::string& project_id,
                                                    const nlohmann::json& filter);
  // Writes name and remark when not empty and the settings when not blank, then reads the row back.
  Result<DBDataSource> UpdateDBDataSource(const metadb::Ctx& ctx, const std::string& project_id,
                                          const std::string& id, const DBDataSource& change);
  // In a background task: clears the corrupt mark of the row id of "dataset" or "dataset_view"
  // (other table names do nothing). Failures, and a full background queue, are only logged.
  // `cleared` runs in the task after a successful change (callers drop their cached copy there).
  void ClearCorruptAsync(const std::string& table, const std::string& id, const std::string& project_id,
                         std::function<void()> cleared = nullptr);

  metadb::Client& client() { return *db_; }

 private:
  // The stored form of settings: secrets sealed for the source's row.
  Result<std::string> StoredSettings(const std::string& json_text, const std::string& id) const;

  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<WorkQueue> background_;
  std::shared_ptr<const secrets::KeyRing> keys_;  // null: settings stored as given
};

}  // namespace ds::datasource
