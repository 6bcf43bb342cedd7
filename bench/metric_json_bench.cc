// Cost of building a point and of its spool line form, per point.

#include <benchmark/benchmark.h>

#include "agent/funcs/metric.h"

namespace vexolt::funcs {
namespace {

// Sets endpoint, timestamp and frequency besides the gauge's name, value and tag, so the
// serializers write a complete point.
MetricValue TypicalPoint() {
  MetricValue mv = GaugeValue("sys.host.fs.used.percent", 63.27, {"device=/dev/vda1,mount=/"});
  mv.set_endpoint("10.12.34.56");
  mv.set_timestamp(1700000000);
  mv.set_frequency(60);
  return mv;
}

void BM_GaugeValue(benchmark::State& state) {
  const std::vector<std::string> tags = {"device=/dev/vda1", "mount=/"};
  double v = 0.05;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GaugeValue("sys.host.fs.used.percent", v, tags));
    // Stepping the value gives each call a different input: 0.05, 0.42, 0.79 and so on.
    v += 0.37;
  }
}
BENCHMARK(BM_GaugeValue);

void BM_RoundOneDecimal(benchmark::State& state) {
  double v = 0.05;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RoundOneDecimal(v));
    v += 0.37;
  }
}
BENCHMARK(BM_RoundOneDecimal);

void BM_AppendJson(benchmark::State& state) {
  const MetricValue mv = TypicalPoint();
  std::string buf;
  // Reserved once and cleared each iteration, so the loop times appending into reused storage
  // rather than growing a new string.
  buf.reserve(4096);
  for (auto _ : state) {
    buf.clear();
    benchmark::DoNotOptimize(AppendJson(mv, &buf));
  }
  // After the loop buf holds one serialized point, so its size times the iterations is the bytes
  // written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_AppendJson);

void BM_ToJson(benchmark::State& state) {
  const MetricValue mv = TypicalPoint();
  for (auto _ : state) benchmark::DoNotOptimize(ToJson(mv));
}
BENCHMARK(BM_ToJson);

void BM_FromJson(benchmark::State& state) {
  // The line is the writer's own output, built once outside the loop, so only parsing is timed.
  const std::string line = *ToJson(TypicalPoint());
  for (auto _ : state) benchmark::DoNotOptimize(FromJson(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_FromJson);

// The general reader alone: what a line costs when it is not in the agent's own form.
void BM_FromJsonGeneral(benchmark::State& state) {
  // Fed the same line as BM_FromJson, so the two byte rates compare directly.
  const std::string line = *ToJson(TypicalPoint());
  for (auto _ : state) benchmark::DoNotOptimize(FromJsonGeneral(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_FromJsonGeneral);

}  // namespace
}  // namespace vexolt::funcs
BENCHMARK_MAIN();
