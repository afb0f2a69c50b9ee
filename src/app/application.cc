#include "app/application.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/etcd_settings.h"
#include "app/signals.h"
#include "app/wiring.h"
#include "common/log.h"
#include "config/loader.h"

namespace ds::app {
namespace {

log::Options LogOptions(const config::LogConfig& c) {
  log::Options o;
  o.level = c.Level;
  o.format = c.Format;
  o.output = c.Output;
  o.output_file = c.OutputFile;
  o.rotation_size_mb = c.RotationSize;
  o.rotation_count = c.RotationCount;
  o.max_age_days = c.MaxAge;
  o.syslog_project_id = c.Syslog.ProjectId;
  o.service = "data-source";
  return o;
}

}  // namespace

int Run(const config::Options& options, char** envp) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  config::LoadInput in;
  in.file = options.ConfigFile;
  in.envp = envp;
  in.remote = EtcdRemoteFetch();
  auto loaded = config::Load(in);
  if (!loaded.ok()) {
    std::cerr << loaded.error().Text() << std::endl;
    return 1;
  }
  config::Config cfg = std::move(loaded).value();
  if (auto st = config::Validate(cfg); !st.ok()) {
    std::cerr << st.error().Text() << std::endl;
    return 1;
  }
  if (cfg.App.PrintConfig) std::cout << config::PrintableJson(cfg) << std::endl;

  std::string log_error;
  if (!log::Setup(LogOptions(cfg.App.Log), &log_error)) {
    std::cerr << "日志初始化错误:" << log_error << std::endl;
    return 1;
  }
  log::Info("服务启动，运行模式：{}，版本号：{}，进程号：{}", cfg.App.RunMode, options.Version, getpid());

  Wiring wiring;
  if (cfg.App.ServerName.empty()) {
    log::Error("服务名为空");
    return 1;
  }

  WaitForTerminatingSignal();

  wiring.RunCleanUps();
  log::Info("服务退出");
  log::Flush();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}

}  // namespace ds::app
