// The dataset tables of the metadata database, one declaration each, owned by the dataset module (the
// metadata client knows no table of its own; every call is given its declaration). Every project has
// its own copy of them (a MySQL database or PostgreSQL schema named after the project; shared on SQLite).
#pragma once

#include "metadb/table.h"

namespace ds::dataset {

inline constexpr const char* kDatasetTable = "dataset";
inline constexpr const char* kDatasetFieldTable = "dataset_field";
inline constexpr const char* kDatasetRelationTable = "dataset_relation";
inline constexpr const char* kDatasetViewTable = "dataset_view";

// dataset: header (id, createTime, lastEdit), dataSourceId, syncMode, datasetType, viewName, config,
// name, sql, style, catalog, order, corrupt, nameKey (unique digest of catalogue and name).
const metadb::TableDef& DatasetTableDef();
// dataset_field: header, tableId, originalName, originalType, originalBiType, size, calculated,
// colIndex, biTypeFmt, name, isMeasure, checked, biType, userColIdx, style.
const metadb::TableDef& DatasetFieldTable();
// dataset_relation: header, targetDs, dependency.
const metadb::TableDef& DatasetRelationTable();
// dataset_view: header, datasetId, config, name, style, catalog, order, corrupt, nameKey (unique digest
// of catalogue and name).
const metadb::TableDef& DatasetViewTable();

}  // namespace ds::dataset
