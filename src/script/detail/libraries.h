// The script libraries every engine evaluates when it is prepared, read once from the packages folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ds::script::detail {

struct Library {
  std::string name;  // "packages/lodash.js": the file name scripts see in stack traces
  std::string text;
};

struct Libraries {
  std::string dir;  // absolute, canonical
  std::vector<Library> files;
};

// The bundles in the order engines evaluate them: each defines its globals (bcd, Buffer, _, CryptoJS,
// moment, xmljs, formulajs, iconv).
const std::vector<std::string>& LibraryFileNames();

// Finds the packages folder: `configured` when given, else "packages" beside the running binary,
// else "packages" in the working directory.
Result<std::string> FindPackagesDir(const std::string& configured);

Result<Libraries> LoadLibraries(const std::string& dir);

}  // namespace ds::script::detail
