// CPU cost of one collection cycle of every group of the collector table, and of one step of
// every sampler, against this machine's real /proc and /sys. The filters admit what an
// operator typically admits (devices under /dev, whole disks, every interface).
//
// Sum of the groups plus the once-a-second samplers = the in-process collectors' cost of one
// cycle. Command-based groups also report their children's CPU (child_cpu_us); their wall
// time is the Time column. Run: build/bin/collection_cycle_bench --benchmark_min_time=0.2

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "agent/config/config.h"
#include "agent/cron/collect.h"
#include "agent/funcs/registry.h"
#include "common/clock.h"

namespace {

using namespace vexolt;

config::ConfigPtr BenchConfig() {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 60;
  cfg.Collector.FileSys.MountDevice.WhiteList = {"^/dev/"};
  cfg.Collector.FileSys.FileSystem.WhiteList = {"^nfs", "^xfs$", "^ext[234]$"};
  cfg.Collector.FileSys.MountPoint.Blacklist = {"^/snap/", "^/var/lib/docker/"};
  cfg.Collector.DiskStats.DeviceName.WhiteList = {"^sd", "^vd", "^nvme", "^xvd"};
  cfg.Collector.DiskStats.DeviceName.Blacklist = {"[0-9]$", "p[0-9]+$"};
  return std::make_shared<const config::GlobalConfig>(std::move(cfg));
}

struct Table {
  funcs::Registry registry;
  cron::CollectorTable table;
  Table() {
    table = cron::BuildMappers(funcs::CollectorEnv{common::HostPaths{}, common::SystemClock(), registry,
                                                   BenchConfig(), nullptr});
    // Two samples of every history, one second apart, so the rate collectors report.
    for (int i = 0; i < 2; ++i) {
      for (auto& s : table.samplers) s.Step({});
      if (i == 0) common::SystemClock().SleepFor(std::chrono::milliseconds(1100), std::stop_token{});
    }
  }
};

double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Table& Shared() {
  static Table* t = new Table;
  return *t;
}

void RegisterAll() {
  Table& t = Shared();
  for (size_t i = 0; i < t.table.mappers.size(); ++i) {
    std::string name = "BM_Group";
    for (const auto& c : t.table.mappers[i].Fs) name += "/" + c.Name.substr(c.Name.find('.') + 1);
    benchmark::RegisterBenchmark(name.c_str(), [&t, i](benchmark::State& state) {
      size_t points = 0;
      const double children_before = ChildrenCpuSeconds();
      for (auto _ : state) {
        for (const auto& c : t.table.mappers[i].Fs) {
          auto out = c.Fn();
          if (out) points += out->size();
          benchmark::DoNotOptimize(out);
        }
      }
      state.counters["points"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kAvgIterations);
      // The commands' own CPU (reaped children), which the CPU column does not include.
      state.counters["child_cpu_us"] = benchmark::Counter((ChildrenCpuSeconds() - children_before) * 1e6,
                                                          benchmark::Counter::kAvgIterations);
    });
  }
  for (size_t i = 0; i < t.table.samplers.size(); ++i) {
    const std::string name = "BM_Sampler/" + t.table.samplers[i].Name + (t.table.samplers[i].Pause ? "" : "/every-second");
    benchmark::RegisterBenchmark(name.c_str(), [&t, i](benchmark::State& state) {
      for (auto _ : state) t.table.samplers[i].Step({});
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
