// Cost of one CPU sampler step's parse and of one CPU collection on a large host.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/funcs/cpu.h"
#include "agent/funcs/registry.h"
#include "agent/toolkits/sys/proc_stat.h"

namespace {

using namespace vexolt;

// /proc/stat of a host with n processors, shifted by `tick` per counter.
std::string StatText(int n, uint64_t tick) {
  std::string out;
  auto row = [&](const std::string& name, uint64_t scale) {
    out += name;
    // Ten counters per row, each scale*(base*1000 + tick*(base%7+1)); on a processor row, base
    // 1000 with tick 100 gives 1000000 + 100*7 = 1000700.
    for (uint64_t base : {1000, 10, 500, 8000, 40, 0, 20, 0, 0, 0}) {
      out += ' ';
      out += std::to_string(scale * (base * 1000 + tick * (base % 7 + 1)));
    }
    out += '\n';
  };
  // The aggregate row uses scale n, so it equals the sum of the n per-processor rows that follow.
  row("cpu", n);
  for (int i = 0; i < n; ++i) row("cpu" + std::to_string(i), 1);
  out += "intr 123456789";
  // 512 zero counters make the intr line long, so the text holds one long line besides the cpu
  // rows.
  for (int i = 0; i < 512; ++i) out += " 0";
  out +=
      "\nctxt 987654321\nbtime 1700000000\nprocesses 4321000\nprocs_running 5\nprocs_blocked 0\n";
  out += "softirq 5555 0 1 2 3 4 5 6 7 8 9\n";
  return out;
}

void BM_ParseProcStat(benchmark::State& state) {
  const std::string text = StatText(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(sys::parseProcStat(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseProcStat)->Arg(4)->Arg(128);

void BM_CpuMetrics(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  funcs::CpuStats stats(common::HostPaths::Rooted("/nonexistent"));
  // The two samples differ by tick 100, so every counter of every row has a nonzero delta of
  // scale*100*(base%7+1).
  stats.SetHistoryForTest(
      {sys::parseProcStat(StatText(n, 100)), sys::parseProcStat(StatText(n, 0))});
  funcs::Registry registry;
  funcs::CpuGauges cpu_gauges(registry);
  for (auto _ : state) benchmark::DoNotOptimize(funcs::CpuMetrics(stats, cpu_gauges));
  // Items are the n+1 rows of 10 counters each, so n=4 counts 50 per collection.
  state.SetItemsProcessed(state.iterations() * (n + 1) * 10);
}
BENCHMARK(BM_CpuMetrics)->Arg(4)->Arg(128);

}  // namespace
BENCHMARK_MAIN();
