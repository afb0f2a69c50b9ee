// Script runner figures: a warm run of a small handler, the preparation of an engine with every
// library, and the memory one prepared engine holds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "script/script_runner.h"

namespace {

using ds::script::ScriptRunner;
using ds::script::ScriptRunnerOptions;

// in_runner: the engines in runner processes (this binary in its runner mode), as the service has them.
std::unique_ptr<ScriptRunner> NewRunner(std::shared_ptr<const ds::Clock> clock = nullptr,
                                        bool in_runner = false) {
  ScriptRunnerOptions o;
  o.packages_dir = DS_SOURCE_DIR "/packages";
  o.background_sweep = false;
  o.clock = std::move(clock);
  if (in_runner) o.runner_command = {"/proc/self/exe", ds::script::kRunnerFlag};
  auto r = ScriptRunner::Create(o);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::abort();
  }
  return std::move(r).value();
}

double RssMb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// CPU time of the whole process (every thread) in milliseconds: on a busy machine it shows the
// work done where wall time also shows the waiting.
double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Arg 0: engines in this process; 1: in runner processes (process_cpu_us then counts only this
// process, not the runner's share of the work).
void BM_WarmRun(benchmark::State& state) {
  auto runner = NewRunner(nullptr, state.range(0) == 1);
  const std::string script = "function handler(p) { return _.sum(p.values) }";
  nlohmann::json values = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) values.push_back(i);
  const std::vector<nlohmann::json> args = {nlohmann::json{{"values", values}}};
  // The runners start with the pool: the first calls may meet them still starting.
  for (int i = 0; i < 50 && !runner->Run(script, args).ok(); ++i) {
  }
  if (!runner->Run(script, args).ok()) state.SkipWithError("run failed");
  const double cpu = ProcessCpuMs();
  for (auto _ : state) {
    auto r = runner->Run(script, args);
    benchmark::DoNotOptimize(r);
  }
  state.counters["process_cpu_us"] =
      (ProcessCpuMs() - cpu) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WarmRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Warm runs 200 µs apart, as a script called now and then: the process CPU per run should stay near
// the warm run's, i.e. neither the engine's thread nor the caller spins through the gaps.
void BM_SpacedRun(benchmark::State& state) {
  auto runner = NewRunner();
  const std::string script = "function handler(p) { return p + 1 }";
  const std::vector<nlohmann::json> args = {1};
  if (!runner->Run(script, args).ok()) state.SkipWithError("run failed");
  const double cpu = ProcessCpuMs();
  for (auto _ : state) {
    auto r = runner->Run(script, args);
    benchmark::DoNotOptimize(r);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["process_cpu_us"] =
      (ProcessCpuMs() - cpu) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpacedRun)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);

void BM_PrepareEngine(benchmark::State& state) {
  auto clock = std::make_shared<ds::FixedClock>(std::chrono::system_clock::now());
  auto runner = NewRunner(clock);
  int n = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = ProcessCpuMs();
    auto r = runner->Run("function handler() { return 1 } // " + std::to_string(n++), {});
    if (!r.ok()) state.SkipWithError("prepare failed");
    state.PauseTiming();
    cpu += ProcessCpuMs() - start;
    clock->Advance(std::chrono::hours(1));
    runner->Sweep();  // the engine goes, so memory stays flat across iterations
    state.ResumeTiming();
  }
  state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PrepareEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MemoryPerEngine(benchmark::State& state) {
  constexpr int kEngines = 8;
  for (auto _ : state) {
    auto runner = NewRunner();
    runner->Run("function handler() { return 0 } // warm-up", {}).ok();
    double before = RssMb();
    for (int i = 0; i < kEngines; ++i) {
      if (!runner->Run("function handler() { return _.sum([1, 2]) } // " + std::to_string(i), {}).ok()) {
        state.SkipWithError("prepare failed");
      }
    }
    state.counters["MB_per_engine"] = (RssMb() - before) / kEngines;
  }
}
BENCHMARK(BM_MemoryPerEngine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == ds::script::kRunnerFlag) {
    return ds::script::ServeScriptRunner(std::atoi(argv[2]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;  // every runner is gone before exit, as the script engine requires
}
