// Object ids of data groups and data interfaces: 12 bytes written as 24 lower-case hexadecimal digits
// (4 bytes of seconds since 1970, 5 random bytes fixed per process, a 3-byte counter). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ds::catalog {

std::string NewObjectId();
bool IsCanonicalUUID(std::string_view s);

}  // namespace ds::catalog
