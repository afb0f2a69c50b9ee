/*
 * Locates the folder of the script libraries and reads them into memory. FindPackagesDir settles
 * the folder and LoadLibraries reads the files listed by LibraryFileNames from it. Both report
 * failure as an error, and a single file that cannot be opened fails the whole load.
 */
#include "script/detail/libraries.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ds::script::detail {

namespace fs = std::filesystem;

const std::vector<std::string>& LibraryFileNames() {
  static const std::vector<std::string> kNames = {"bcd.js",    "buffer.js", "lodash.js",    "crypto-js.js",
                                                  "moment.js", "xml-js.js", "formulajs.js", "iconv-lite.js"};
  return kNames;
}

namespace {

// Only the first name, bcd.js, marks a folder as the right one; other missing files show up in
// LoadLibraries.
bool HasLibraries(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / LibraryFileNames().front(), ec);
}

fs::path ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

Result<std::string> FindPackagesDir(const std::string& configured) {
  std::error_code ec;
  if (!configured.empty()) {
    // A configured folder is final: when it does not exist, the candidates below are not tried.
    if (!fs::is_directory(configured, ec)) return Error::Plain("脚本库目录不存在: " + configured);
    return fs::canonical(configured, ec).string();
  }
  std::vector<fs::path> candidates;
  if (fs::path exe_dir = ExecutableDir(); !exe_dir.empty()) candidates.push_back(exe_dir / "packages");
  candidates.push_back(fs::current_path(ec) / "packages");
  for (const auto& c : candidates) {
    if (HasLibraries(c)) return fs::canonical(c, ec).string();
  }
  return Error::Plain("未找到脚本库目录 packages");
}

Result<Libraries> LoadLibraries(const std::string& dir) {
  Libraries libs;
  libs.dir = dir;
  for (const auto& name : LibraryFileNames()) {
    std::ifstream in(fs::path(dir) / name, std::ios::binary);
    if (!in) return Error::Plain("读取脚本库失败: " + (fs::path(dir) / name).string());
    std::ostringstream text;
    text << in.rdbuf();
    // Prefixed with "packages/" whatever dir is, since ModuleText in natives.cc looks libraries up
    // by that name.
    libs.files.push_back({"packages/" + name, text.str()});
  }
  return libs;
}

}  // namespace ds::script::detail
