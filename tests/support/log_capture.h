// Sends the process log to a temporary file for the life of one test, so the test can read what was
// logged; the default logging is back (and the file gone) when it ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "support/test_env.h"

namespace ds::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = 4)
      : path_((std::filesystem::temp_directory_path() / ("ds_log_" + UniqueSuffix() + ".log")).string()) {
    log::Options o;
    o.level = level;
    o.output = "file";
    o.output_file = path_;
    ok_ = log::Setup(o);
  }
  ~LogCapture() {
    log::Setup(log::Options{});
    std::filesystem::remove(path_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return ok_; }
  // Everything logged so far.
  std::string Text() const {
    log::Flush();
    std::stringstream text;
    text << std::ifstream(path_).rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace ds::testing
