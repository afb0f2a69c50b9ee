// The tables of the metadata database, one declaration each. Every project has its own copy of them
// (a MySQL database or PostgreSQL schema named after the project; shared on SQLite).
#pragma once

#include "metadb/table.h"

namespace ds::metadb {

inline constexpr const char* kDataGroupTable = "data_group";
inline constexpr const char* kDataInterfaceTable = "data_interface";
inline constexpr const char* kDatasetTable = "dataset";
inline constexpr const char* kDatasetFieldTable = "dataset_field";
inline constexpr const char* kDatasetRelationTable = "dataset_relation";
inline constexpr const char* kDatasetViewTable = "dataset_view";

// data_group: id, name, type, setting, createTime, remark. Data groups and database data sources.
const TableDef& DataGroupTable();
// data_interface: id, name, key, dataGroup, setting, variableSchema, createTime.
const TableDef& DataInterfaceTable();
// dataset: header (id, createTime, lastEdit), dataSourceId, syncMode, datasetType, viewName, config,
// name, sql, style, catalog, order, corrupt.
const TableDef& DatasetTableDef();
// dataset_field: header, tableId, originalName, originalType, originalBiType, size, calculated,
// colIndex, biTypeFmt, name, isMeasure, checked, biType, userColIdx, style.
const TableDef& DatasetFieldTable();
// dataset_relation: header, targetDs, dependency.
const TableDef& DatasetRelationTable();
// dataset_view: header, datasetId, config, name, style, catalog, order, corrupt.
const TableDef& DatasetViewTable();

}  // namespace ds::metadb
