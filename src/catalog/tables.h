// The tables the catalog owns besides data_group (declared in model/data_group.h, shared with the
// data-source lifecycle): one declaration each, handed to the metadata client with every call.
#pragma once

#include "metadb/table.h"

namespace ds::catalog {

inline constexpr const char* kDataInterfaceTable = "data_interface";

// data_interface: id, name, key, dataGroup, setting, variableSchema, createTime.
const metadb::TableDef& DataInterfaceTable();

}  // namespace ds::catalog
