// BaseClient: the base of the metadata stores of data sources, datasets, fields, relations and views.
// It holds the shared metadata client and the dialect of the metadata database, and offers the
// storage-error tests, the repair helpers maybeMigrate/createAllTables, DuplicateCheck and
// UpdateFields. A store derives from it and answers TableName with its table:
//
//   class DASTG : public metadb::BaseClient {
//    public:
//     using BaseClient::BaseClient;
//     std::string TableName() const override { return "dataset"; }
//     Status Create(const metadb::Ctx& ctx, const std::string& p, const metadb::Row& row) {
//       const auto& t = metadb::DatasetTableDef();
//       auto r = DB->Create(ctx, p, t, row);
//       if (r.ok()) return Ok();
//       DS_RETURN_IF_ERROR(maybeMigrate(ctx, p, t, r.error()));  // repaired, or the error
//       auto again = DB->Create(ctx, p, t, row);                  // retried once
//       return again.ok() ? Ok() : Status(again.error());
//     }
//   };
//
// Thread-safe (stateless apart from the shared client).
#pragma once

#include <memory>
#include <string>

#include "metadb/client.h"
#include "metadb/update_map.h"
#include "model/db_type.h"

namespace ds::metadb {

class BaseClient {
 public:
  BaseClient(std::shared_ptr<Client> db, DBType dialect) : DB(std::move(db)), dialect(dialect) {}
  virtual ~BaseClient() = default;

  std::shared_ptr<Client> DB;
  DBType dialect;

  virtual std::string TableName() const { return "should not use me"; }

  // No error when a repair was made (the caller retries once), the repair's error, or prev itself
  // when it is not repairable.
  Status maybeMigrate(const Ctx& ctx, const std::string& project, const TableDef& record, const Error& prev);
  // Creates dataset, dataset_field, dataset_relation and dataset_view, under a fresh 15 s deadline.
  Status createAllTables(const Ctx& ctx, const std::string& project);
  // Rows of the table whose columns equal all the given values (no repair); 0 with the error.
  Result<int64_t> DuplicateCheck(const Ctx& ctx, const std::string& project, const TableDef& table,
                                 const KeyValues& pairs);
  // Formats the pairs as an update map and applies it to the row with the id; 0 for no pairs.
  Result<int64_t> UpdateFields(const Ctx& ctx, const std::string& project, const TableDef& table,
                               const std::string& id, const KeyValues& pairs);

  bool CheckDBErr(const std::string& project, const Error& err) const;
  bool CheckTableErr(const Error& err) const;
  bool CheckColumnErr(const Error& err) const;
  bool CheckLackColumn(const Error& err) const;
  bool CheckValueTooLongErr(const Error& err) const;
  bool CheckCacheErr(const Error& err) const;
};

}  // namespace ds::metadb
