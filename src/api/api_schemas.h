// The records of the service's routes for its API description: definitions of the request bodies and
// answers, and per route which of them it takes and gives. Pure data; thread-safe.
#pragma once

#include "http/swagger.h"

namespace ds::api {

// Fills `definitions` and `operations` of the description.
void DescribeRecords(http::ApiDescription& description);

}  // namespace ds::api
