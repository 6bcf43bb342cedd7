// Cost of one cycle of the top-processes group (Top, then SocketStatSummaryMetrics) on this
// machine with real commands. Most of the work is done by the children (sh, top, head, ls,
// wc, grep, awk, ss), so their CPU time, from getrusage(RUSAGE_CHILDREN), is reported
// beside the agent's own.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "agent/funcs/top.h"
#include "agent/plugins/cmd_run.h"
#include "log/log.h"

namespace {

using namespace vexolt;

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct Cpu {
  double self = 0;
  double children = 0;
};
Cpu CpuNow() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {Seconds(self.ru_utime) + Seconds(self.ru_stime),
          Seconds(children.ru_utime) + Seconds(children.ru_stime)};
}

// One collector (or both): wall time per cycle is the benchmark's real time; the
// counters give CPU milliseconds per cycle of the agent and of its children.
template <typename F>
void RunCycles(benchmark::State& state, F cycle) {
  const Cpu start = CpuNow();
  size_t points = 0;
  for (auto _ : state) {
    auto list = cycle();
    points += list.size();
    benchmark::DoNotOptimize(list);
  }
  const Cpu end = CpuNow();
  const double n = static_cast<double>(state.iterations());
  state.counters["self_cpu_ms"] = (end.self - start.self) * 1e3 / n;
  state.counters["children_cpu_ms"] = (end.children - start.children) * 1e3 / n;
  state.counters["points"] = static_cast<double>(points) / n;
}

void BM_TopGroupCycle(benchmark::State& state) {
  plugins::SystemCommandRunner runner;
  RunCycles(state, [&runner] {
    funcs::MetricList out = funcs::Top(runner);
    funcs::MetricList ss = funcs::SocketStatSummaryMetrics(runner);
    out.insert(out.end(), ss.begin(), ss.end());
    return out;
  });
}
BENCHMARK(BM_TopGroupCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Top(benchmark::State& state) {
  plugins::SystemCommandRunner runner;
  RunCycles(state, [&runner] { return funcs::Top(runner); });
}
BENCHMARK(BM_Top)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SocketStatSummaryMetrics(benchmark::State& state) {
  plugins::SystemCommandRunner runner;
  RunCycles(state, [&runner] { return funcs::SocketStatSummaryMetrics(runner); });
}
BENCHMARK(BM_SocketStatSummaryMetrics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
BENCHMARK_MAIN();
