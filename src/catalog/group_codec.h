// Conversions between the data_group row and its API form, with the errors of the group service.
#pragma once

#include "common/result.h"
#include "metadb/value.h"
#include "model/data_group.h"

namespace ds::catalog {

Result<DataGroup> GroupToEntity(const DataGroupSchema& s);
Result<DataGroupSchema> GroupFromEntity(const DataGroup& g);
metadb::Row GroupToRow(const DataGroup& g, bool skip_empty = false);
DataGroup GroupFromRow(const metadb::Row& row);

}  // namespace ds::catalog
