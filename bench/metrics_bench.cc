// "/api/metrics" latency with a full registry: every published gauge with the series of a
// large host (64 processors, 16 disks, 24 mounts, 8 interfaces), the memory and connection
// gauges, the process metrics of this process and the handler's own metrics; plain and
// gzip-compressed. The route is driven through Router::Dispatch (no socket).

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <prometheus/gauge.h>

#include "agent/funcs/registry.h"
#include "agent/http/metrics.h"
#include "agent/http/router.h"

namespace {

using namespace vexolt;

// Builds 963 series on top of those from RegisterPublishedGauges: 10 cpu gauges of 65 series, 5
// disk io gauges of 16, 8 df and inode gauges of 24, 4 net gauges of 8, 3 load and 4 memory gauges
// of one series each, and 2 connection gauges.
struct World {
  World() {
    http::RegisterPublishedGauges(registry);
    for (const char* g : {"cpu_usage", "cpu_iowait", "cpu_irq", "cpu_softirq", "cpu_idle", "cpu_user", "cpu_nice",
                          "cpu_system", "cpu_steal", "cpu_guest"}) {
      // Help text: "node cpu_usage" has characters 5 to 8, "cpu_", replaced by "cpu ", giving
      // "node cpu usage".
      auto& f = registry.AddHostGauge(g, fmt::format("node {}", g).replace(5, 4, "cpu "));
      // Processors cpu0 to cpu63, each with value c*0.7, plus one cpu-total series.
      for (int c = 0; c < 64; ++c) f.Add({{"cpu", fmt::format("cpu{}", c)}}).Set(c * 0.7);
      f.Add({{"cpu", "cpu-total"}}).Set(12.5);
    }
    const std::pair<const char*, const char*> io[] = {{"disk_io_read_requests", "node disk read iops"},
                                                      {"disk_io_write_requests", "node disk write iops"},
                                                      {"disk_io_util", "node disk io util"},
                                                      {"disk_io_read_bytes", "node disk io read bytes"},
                                                      {"disk_io_Write_bytes", "node disk io write bytes"}};
    for (const auto& [g, h] : io) {
      auto& f = registry.AddHostGauge(g, h);
      // Sixteen devices, sda to sdp, from 'a' plus d.
      for (int d = 0; d < 16; ++d) f.Add({{"device", fmt::format("sd{}", static_cast<char>('a' + d))}}).Set(d * 1e6);
    }
    for (const char* g : {"disk_df_free", "disk_df_used", "disk_df_free_percent", "disk_df_used_percent",
                          "disk_inodes_free", "disk_inodes_used", "disk_inodes_free_percent",
                          "disk_inodes_used_percent"}) {
      std::string help = std::string("node ") + g;
      // Underscores become spaces, so "node disk_df_free" becomes "node disk df free".
      for (char& ch : help) ch = ch == '_' ? ' ' : ch;
      auto& f = registry.AddHostGauge(g, help);
      for (int m = 0; m < 24; ++m) {
        // The device cycles with m%16, so mounts 16 to 23 reuse a device (m=17 gives /dev/sdb1 on
        // /data17); the mount label keeps each label set distinct.
        f.Add({{"device", fmt::format("/dev/sd{}1", static_cast<char>('a' + m % 16))}, {"mount", fmt::format("/data{}", m)}})
            .Set(m * 3.5e9);
      }
    }
    const std::pair<const char*, const char*> net[] = {{"net_in_bytes", "node net in bytes"},
                                                       {"net_out_bytes", "node net out bytes"},
                                                       {"net_in_percent", "node net in percent"},
                                                       {"net_out_percent", "node net out percent"}};
    for (const auto& [g, h] : net) {
      auto& f = registry.AddHostGauge(g, h);
      for (int i = 0; i < 8; ++i) f.Add({{"iface", fmt::format("eth{}", i)}}).Set(i * 1e5);
    }
    // A gauge with an empty label set holds exactly one series.
    registry.AddHostGauge("loadavg1min", "node load avg 1 min").Add({}).Set(1.5);
    registry.AddHostGauge("loadavg5min", "node load avg 5 min").Add({}).Set(1.2);
    registry.AddHostGauge("loadavg15min", "node load avg 15 min").Add({}).Set(0.9);
    for (const char* g : {"memory_used", "memory_free", "memory_used_percent", "memory_free_percent"}) {
      std::string help = std::string("node ") + g;
      for (char& ch : help) ch = ch == '_' ? ' ' : ch;
      registry.AddHostGauge(g, help).Add({}).Set(42);
    }
    // Registered straight on the underlying prometheus registry through Prometheus(), not through
    // AddHostGauge.
    prometheus::BuildGauge().Name("transfer_connections_create").Help("connections create nums")
        .Register(registry.Prometheus()).Add({{"connections", "TransferCreate"}}).Set(3);
    prometheus::BuildGauge().Name("heartbeat_connections_create").Help("connections create nums")
        .Register(registry.Prometheus()).Add({{"connections", "HbsCreate"}}).Set(1);
    // Added once the registry is full; both benchmarks scrape through this one router.
    http::AddMetricsRoute(router, http::MetricsDeps{registry, common::HostPaths{}});
  }
  funcs::Registry registry;
  http::Router router;
};

// Built on first call and never destroyed; both benchmarks dispatch to the same registry and
// router.
World& W() {
  static World* w = new World;
  return *w;
}

void Scrape(benchmark::State& state, const char* encoding) {
  http::Request r;
  r.method = "GET";
  r.path = "/api/metrics";
  // An empty encoding leaves the accept-encoding header unset; "gzip" asks for a compressed body.
  if (encoding[0] != '\0') r.headers["accept-encoding"] = encoding;
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response resp = W().router.Dispatch(r);
    if (resp.status != 200) state.SkipWithError("status");
    // Kept from the last response, so body_bytes shows one scrape's size for comparing plain
    // against gzip.
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_MetricsPlain(benchmark::State& state) { Scrape(state, ""); }
void BM_MetricsGzip(benchmark::State& state) { Scrape(state, "gzip"); }

// Results are reported in microseconds, and each run lasts at least two seconds.
BENCHMARK(BM_MetricsPlain)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_MetricsGzip)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
