/*
 * Reads the three load averages through sys::LoadAvg, sets three unlabelled gauges and returns the
 * same values as untagged points for the collector table.
 */
#include "agent/funcs/loadavg.h"

#include <memory>
#include <string>
#include <vector>

#include "agent/toolkits/sys/loadavg.h"
#include "log/log.h"

namespace vexolt::funcs {

// Add({}) creates each family's single unlabelled series, and the struct stores only a pointer to
// it.
LoadAvgGauges::LoadAvgGauges(Registry& registry)
    : Avg1min(&registry.AddHostGauge("loadavg1min", "node load avg 1 min").Add({})),
      Avg5min(&registry.AddHostGauge("loadavg5min", "node load avg 5 min").Add({})),
      Avg15min(&registry.AddHostGauge("loadavg15min", "node load avg 15 min").Add({})) {}

MetricList LoadAvgMetrics(const common::HostPaths& paths, LoadAvgGauges& gauges) {
  auto load = sys::LoadAvg(paths);
  // On failure the gauges keep their previous values and the collection yields no points.
  if (!load.ok()) {
    log::ERRORF("[funcs][LoadAvgMetrics] get loadavg failed: {}", std::string(load.status().message()));
    return {};
  }
  gauges.Avg1min->Set(load->Avg1min);
  gauges.Avg5min->Set(load->Avg5min);
  gauges.Avg15min->Set(load->Avg15min);
  const std::vector<std::string> no_tags;
  MetricList out;
  out.reserve(3);
  out.push_back(GaugeValue("sys.host.loadavg1min", load->Avg1min, no_tags));
  out.push_back(GaugeValue("sys.host.loadavg5min", load->Avg5min, no_tags));
  out.push_back(GaugeValue("sys.host.loadavg15min", load->Avg15min, no_tags));
  return out;
}

CollectorSet LoadAvgCollector(const CollectorEnv& env) {
  // The lambda shares the gauges, so they live as long as the collector, and it holds its own copy
  // of the paths.
  auto gauges = std::make_shared<LoadAvgGauges>(env.registry);
  return {{{"agent/funcs.LoadAvgMetrics",
            AlwaysList([paths = env.paths, gauges] { return LoadAvgMetrics(paths, *gauges); })}},
          {}};
}

}  // namespace vexolt::funcs
