// data-service: the data-source management service.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string_view>

#include "app/application.h"
#include "app/memory_return.h"
#include "app/signals.h"
#include "script/script_runner.h"
#include "sql/dialect.h"

extern char** environ;

int main(int argc, char** argv) {
  // The script runner mode (hidden: the service starts it itself, see script/script_runner.h). First,
  // before anything of the service's start-up runs in the runner.
  if (argc == 3 && std::string_view(argv[1]) == ds::script::kRunnerFlag) {
    return ds::script::ServeScriptRunner(std::atoi(argv[2]));
  }
  // The extra SQL dialects announce themselves at program start, before the command line is read.
  ds::sql::RegisterServiceDialects();
  // Before any thread exists, so that only the signal waiter receives the process signals.
  ds::app::BlockSignals();
  // Also before any thread exists: the allocator fixes its number of arenas when the first one is added.
  ds::app::MemoryReturn::BoundArenas();

  ds::config::Options options;
  CLI::App cli{"Vortel数据源管理服务", "data-service"};
  cli.set_version_flag("-v,--version", options.Version);
  cli.add_option("-c,--conf", options.ConfigFile, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  // `secrets rotate`: a maintenance run instead of the service (re-encrypts stored secrets).
  CLI::App* secrets = cli.add_subcommand("secrets", "存储密钥的维护")->require_subcommand(1)->fallthrough();
  CLI::App* rotate = secrets->add_subcommand("rotate", "用当前密钥重新加密全部存储的密钥")->fallthrough();
  CLI11_PARSE(cli, argc, argv);
  if (rotate->parsed()) return ds::app::RotateSecrets(options, environ);

  return ds::app::Run(options, environ);
}
