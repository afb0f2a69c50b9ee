// Log helpers shared by the source files of BiBe; not used outside the module.
#pragma once

#include <string>

#include "common/log.h"
#include "common/result.h"
#include "dataset/records.h"

namespace ds::bi::internal {

// The log context of the dataset module for a project.
log::Context LogCtx(const std::string& project);

}  // namespace ds::bi::internal
