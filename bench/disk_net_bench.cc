// Cost of one disk I/O cycle (sampler step + collector) and one network interface cycle
// (refresher step + collector) against this machine's own /proc and /sys. The clock is a
// fake one moved a second per iteration, so every step shifts a new pair into the
// histories and every collection computes a window.

#include <benchmark/benchmark.h>

#include "agent/funcs/diskio.h"
#include "agent/funcs/net.h"
#include "agent/funcs/registry.h"

namespace {

using namespace vexolt;

void BM_DiskCycle(benchmark::State& state) {
  common::FakeClock clock;
  const common::HostPaths paths{};
  funcs::DiskIoStats stats(paths, clock, funcs::DiskKernelRelease(paths));
  funcs::Registry registry;
  funcs::DiskIoGauges gauges(registry);
  const config::BlackWhiteList all{{"."}, {}};
  (void)stats.UpdateDiskStats();
  size_t points = 0;
  for (auto _ : state) {
    clock.Advance(std::chrono::seconds(1));
    if (!stats.UpdateDiskStats().ok()) {
      state.SkipWithError("reading /proc/diskstats failed");
      break;
    }
    points = funcs::IOStatsMetrics(stats, gauges, all).size();
    benchmark::DoNotOptimize(points);
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["devices"] = static_cast<double>(stats.GetDiskStats().size());
}
BENCHMARK(BM_DiskCycle);

void BM_NetCycle(benchmark::State& state) {
  common::FakeClock clock;
  funcs::NetStats stats(common::HostPaths{}, clock, {});
  funcs::Registry registry;
  funcs::NetGauges gauges(registry);
  (void)stats.UpdateIfStats();
  size_t points = 0;
  for (auto _ : state) {
    clock.Advance(std::chrono::seconds(1));
    if (!stats.UpdateIfStats().ok()) {
      state.SkipWithError("reading /proc/net/dev failed");
      break;
    }
    points = funcs::NetMetrics(stats, gauges).size();
    benchmark::DoNotOptimize(points);
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["ifaces"] = static_cast<double>(stats.GetIfStats().size());
}
BENCHMARK(BM_NetCycle);

}  // namespace
BENCHMARK_MAIN();
