/*
 * Turns one /proc/meminfo reading into memory and swap figures, publishes some of them as gauges
 * and returns all of them as points. MemMetrics reads through sys::MemInfo and lets
 * ComputeMemValues derive free, used and the percents. It passes those to MemGauges::Set and
 * builds eight untagged gauge points. MemGauges registers its four gauges on the first Set, so
 * nothing is published until a reading succeeds.
 */
#include "agent/funcs/mem.h"

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"

namespace vexolt::funcs {

MemValues ComputeMemValues(const sys::Mem& m) {
  MemValues v;
  // A MemAvailable of 0 counts as missing: with MemFree 3, Buffers 1 and Cached 2, free is 6.
  const uint64_t free = m.MemAvailable > 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  v.free = static_cast<double>(free);
  v.used = static_cast<double>(m.MemTotal - free);
  // A total of 0 skips the division and leaves both percents at 0; a total of 3 with free 1 gives
  // 33.3 and 66.7.
  if (m.MemTotal != 0) {
    const double total = static_cast<double>(m.MemTotal);
    v.free_percent = RoundOneDecimal(100 * v.free / total);
    v.used_percent = RoundOneDecimal(100 * v.used / total);
  }
  v.swap_used = static_cast<double>(m.SwapUsed);
  v.swap_free = static_cast<double>(m.SwapFree);
  // Swap used and free are taken from the reading as they are; SwapTotal only scales the percents.
  if (m.SwapTotal != 0) {
    const double total = static_cast<double>(m.SwapTotal);
    v.swap_free_percent = RoundOneDecimal(v.swap_free * 100 / total);
    v.swap_used_percent = RoundOneDecimal(v.swap_used * 100 / total);
  }
  return v;
}

void MemGauges::Set(const MemValues& v) {
  // Registration waits for the first successful reading; later calls reuse the stored gauge
  // pointers.
  if (!registerMem) {
    used_ = &registry_.AddHostGauge("memory_used", "node memory used").Add({});
    free_ = &registry_.AddHostGauge("memory_free", "node memory free").Add({});
    used_percent_ = &registry_.AddHostGauge("memory_used_percent", "node memory used percent").Add({});
    free_percent_ = &registry_.AddHostGauge("memory_free_percent", "node memory free percent").Add({});
    registerMem = true;
  }
  used_->Set(v.used);
  free_->Set(v.free);
  used_percent_->Set(v.used_percent);
  free_percent_->Set(v.free_percent);
}

MetricList MemMetrics(const common::HostPaths& paths, MemGauges& gauges) {
  auto mem = sys::MemInfo(paths);
  // On failure the gauges are not touched, so once published they keep their last values.
  if (!mem.ok()) {
    log::ERRORF("[funcs][MemMetrics] get memory info failed: {}", std::string(mem.status().message()));
    return {};
  }
  const MemValues v = ComputeMemValues(*mem);
  gauges.Set(v);
  const std::vector<std::string> no_tags;
  MetricList out;
  out.reserve(8);
  out.push_back(GaugeValue("sys.host.memory.used", v.used, no_tags));
  out.push_back(GaugeValue("sys.host.memory.free", v.free, no_tags));
  out.push_back(GaugeValue("sys.host.memory.swap.used", v.swap_used, no_tags));
  out.push_back(GaugeValue("sys.host.memory.swap.free", v.swap_free, no_tags));
  out.push_back(GaugeValue("sys.host.memory.free.percent", v.free_percent, no_tags));
  out.push_back(GaugeValue("sys.host.memory.used.percent", v.used_percent, no_tags));
  out.push_back(GaugeValue("sys.host.memory.swap.free.percent", v.swap_free_percent, no_tags));
  out.push_back(GaugeValue("sys.host.memory.swap.used.percent", v.swap_used_percent, no_tags));
  return out;
}

CollectorSet MemCollector(const CollectorEnv& env) {
  // The gauges are shared with the closure, so every run updates the same gauges and they register
  // only once.
  auto gauges = std::make_shared<MemGauges>(env.registry);
  return {{{"agent/funcs.MemMetrics",
            AlwaysList([paths = env.paths, gauges] { return MemMetrics(paths, *gauges); })}},
          {}};
}

}  // namespace vexolt::funcs
