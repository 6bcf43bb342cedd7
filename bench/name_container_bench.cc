// Lookups of the name container, which sit on the path of every direct transfer call:
// one random instance (GetName) and the whole list (GetAllInstance), alone and with
// several readers at once while the list is being replaced now and then.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "utils/nameservice/name_container.h"

namespace vexolt::nameservice {
namespace {

void Fill(NameContainer& c, int n) {
  std::vector<std::string> paths;
  std::vector<NameNodeContent> contents;
  for (int i = 0; i < n; ++i) {
    paths.push_back("/vexolt/transfer/instance-" + std::to_string(i));
    NameNodeContent& nc = contents.emplace_back();
    nc.set_ip("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    nc.set_port(8433);
  }
  c.SetNameBatch("transferns", paths, contents);
}

NameContainer& Shared(int n) {
  static NameContainer c;
  static int filled = -1;
  if (filled != n) {
    Fill(c, n);
    filled = n;
  }
  return c;
}

void BM_GetName(benchmark::State& state) {
  NameContainer& c = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto ep = c.GetName("transferns");
    benchmark::DoNotOptimize(ep);
  }
}
BENCHMARK(BM_GetName)->Arg(4)->Arg(64)->Threads(1)->Threads(4);

void BM_GetAllInstance(benchmark::State& state) {
  NameContainer& c = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto all = c.GetAllInstance("transferns");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_GetAllInstance)->Arg(4)->Arg(64)->Threads(1)->Threads(4);

// Readers while one thread replaces the list (a watch or refresh re-read) every 1000 lookups.
void BM_GetNameWhileReplaced(benchmark::State& state) {
  static NameContainer c;
  if (state.thread_index() == 0) Fill(c, 16);
  int i = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0 && ++i % 1000 == 0) {
      Fill(c, 16);
    } else {
      auto ep = c.GetName("transferns");
      benchmark::DoNotOptimize(ep);
    }
  }
}
BENCHMARK(BM_GetNameWhileReplaced)->Threads(4);

}  // namespace
}  // namespace vexolt::nameservice

BENCHMARK_MAIN();
