// Conversions between the data_group record and its API form, with the errors of the group service
// (the row codec is the table's one, model/data_group.h).
#pragma once

#include "common/result.h"
#include "model/data_group.h"

namespace ds::catalog {

Result<DataGroup> GroupToEntity(const DataGroupSchema& s);
Result<DataGroupSchema> GroupFromEntity(const DataGroup& g);

}  // namespace ds::catalog
