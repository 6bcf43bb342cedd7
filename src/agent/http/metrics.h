#pragma once
// "/api/metrics": the agent's registry in the Prometheus exposition format.

#include "agent/funcs/registry.h"
#include "agent/http/router.h"
#include "common/host_paths.h"

namespace vexolt::http {

struct MetricsDeps {
  funcs::Registry& registry;
  common::HostPaths self_paths;  // the agent's own /proc (process metrics)
};

// Registers the published gauges that no collector creates itself, so that every gauge of
// the published set exists before the server starts. Call once at start-up.
void RegisterPublishedGauges(funcs::Registry& registry);

// Mounts GET "/api/metrics".
void AddMetricsRoute(Router& router, MetricsDeps deps);

}  // namespace vexolt::http
