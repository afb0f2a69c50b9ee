// The runner mode alone, for the pool tests: the same entry point the service binary takes with
// --script-runner, without linking the whole service.
#include <cstdlib>
#include <string_view>

#include "script/script_runner.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == ds::script::kRunnerFlag) {
    return ds::script::ServeScriptRunner(std::atoi(argv[2]));
  }
  return 2;
}
