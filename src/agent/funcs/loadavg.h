#pragma once
// The load collector: the 1-, 5- and 15-minute load averages from /proc/loadavg.

#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// The three load gauges (no labels), registered and published with the value 0 when
// constructed.
struct LoadAvgGauges {
  explicit LoadAvgGauges(Registry& registry);
  prometheus::Gauge* Avg1min = nullptr;
  prometheus::Gauge* Avg5min = nullptr;
  prometheus::Gauge* Avg15min = nullptr;
};

// Three points, no tags: "sys.host.loadavg1min", "sys.host.loadavg5min",
// "sys.host.loadavg15min". Empty after an ERROR line when /proc/loadavg cannot be read or
// parsed.
MetricList LoadAvgMetrics(const common::HostPaths& paths, LoadAvgGauges& gauges);

// The load source for the collector table: "agent/funcs.LoadAvgMetrics".
CollectorSet LoadAvgCollector(const CollectorEnv& env);

}  // namespace vexolt::funcs
