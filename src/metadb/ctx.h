// The deadline and cancellation of one call into the metadata database: the process-wide Deadline,
// under the name the stores have always used.
#pragma once

#include "common/deadline.h"

namespace ds::metadb {

using Ctx = ds::Deadline;

}  // namespace ds::metadb
