#pragma once
// "/api/metrics": the agent's registry in the Prometheus exposition format.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "agent/funcs/registry.h"
#include "agent/http/router.h"
#include "common/host_paths.h"

namespace vexolt::http {

// Content type of the text exposition format that the route answers.
inline constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsDeps {
  funcs::Registry& registry;
  common::HostPaths self_paths;  // the agent's own /proc (process metrics)
};

// Registers the published gauges that no collector creates itself, so that every gauge of
// the published set exists before the server starts. Call once at start-up.
void RegisterPublishedGauges(funcs::Registry& registry);

// The standard process metrics of the process whose files are <proc>/self/{stat,limits,fd}
// and <proc>/stat (boot time): CPU seconds, resident and virtual memory, open and maximum
// file descriptors, start time and threads. A source that cannot be read leaves its
// metrics out.
std::vector<prometheus::MetricFamily> ProcessFamilies(const common::HostPaths& self_paths);

// Compresses data in the gzip format; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view data);

// Mounts GET "/api/metrics".
void AddMetricsRoute(Router& router, MetricsDeps deps);

}  // namespace vexolt::http
