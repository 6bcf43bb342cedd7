// Cost of one filesystem usage collection on this machine's real /proc/mounts, with the
// statfs calls on the bounded worker and, for comparison, made directly; and of parsing the
// mount table of a host with many mounts. CPU times are the whole process's (the statfs
// worker included).

#include <benchmark/benchmark.h>

#include <string>

#include "agent/funcs/df.h"
#include "agent/funcs/registry.h"
#include "agent/toolkits/sys/mounts.h"
#include "agent/toolkits/sys/statfs.h"

namespace {

using namespace vexolt;

config::FileSysConfig Filters() {
  config::FileSysConfig f;
  f.MountDevice.WhiteList = {"^/dev"};
  f.FileSystem.WhiteList = {"^tmpfs$", "^ext[234]$", "^xfs$", "^overlay$", "^nfs"};
  return f;
}

void BM_DfMetrics(benchmark::State& state) {
  const common::HostPaths paths;
  const config::FileSysConfig filters = Filters();
  funcs::Registry registry;
  funcs::DfGauges gauges(registry);
  sys::BoundedStatfs statfs;
  size_t points = 0;
  for (auto _ : state) {
    auto out = funcs::DfMetrics(paths, filters, gauges, statfs);
    points = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_DfMetrics)->MeasureProcessCPUTime()->UseRealTime();

// The same mounts measured without the worker: listing plus statfs on the calling thread.
void BM_ListAndStatfsDirect(benchmark::State& state) {
  const common::HostPaths paths;
  const config::FileSysConfig filters = Filters();
  for (auto _ : state) {
    auto mounts = sys::ListMountPoint(paths, filters);
    for (const auto& m : *mounts) {
      benchmark::DoNotOptimize(sys::BuildDeviceUsage(m[0], m[1], m[2], paths));
    }
  }
}
BENCHMARK(BM_ListAndStatfsDirect)->MeasureProcessCPUTime()->UseRealTime();

// One statfs of "/" through the worker (two thread hand-overs) and directly.
void BM_StatfsBounded(benchmark::State& state) {
  sys::BoundedStatfs statfs;
  for (auto _ : state) benchmark::DoNotOptimize(statfs.Call("/"));
}
BENCHMARK(BM_StatfsBounded)->MeasureProcessCPUTime()->UseRealTime();

void BM_StatfsDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sys::Statfs("/"));
}
BENCHMARK(BM_StatfsDirect)->MeasureProcessCPUTime()->UseRealTime();

// A container host: n overlay mounts and n/10 devices mounted twice.
void BM_ParseMounts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string text = "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
  for (int i = 0; i < n; ++i) {
    text += "overlay /var/lib/docker/overlay2/" + std::to_string(i) +
            "/merged overlay rw,relatime,lowerdir=/l,upperdir=/u,workdir=/w 0 0\n";
    if (i % 10 == 0) {
      const std::string dev = "/dev/sd" + std::to_string(i);
      text += dev + " /data/" + std::to_string(i) + " ext4 rw,relatime 0 0\n";
      text += dev + " /d/" + std::to_string(i) + " ext4 rw,relatime 0 0\n";
    }
  }
  const config::FileSysConfig filters = Filters();
  for (auto _ : state) benchmark::DoNotOptimize(sys::parseMounts(text, filters));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ParseMounts)->Arg(20)->Arg(2000);

}  // namespace
BENCHMARK_MAIN();
