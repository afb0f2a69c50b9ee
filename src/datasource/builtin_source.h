// The built-in data source "VORTEL_PREDEFINED": the service's own metadata database seen as a data
// source, shared by all projects.
#pragma once

#include "metadb/settings.h"
#include "model/db_data_source.h"

namespace ds::datasource {

// From the metadata database settings (App.Database): "mysql" and "postgres" give host, port, user,
// password and database name; "sqlite3" the file path; anything else a source of kind 0.
DBDataSource BuiltinSource(const metadb::Settings& database);

}  // namespace ds::datasource
