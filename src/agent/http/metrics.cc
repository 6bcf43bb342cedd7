#include "agent/http/metrics.h"

namespace vexolt::http {

void RegisterPublishedGauges(funcs::Registry& registry) {}

void AddMetricsRoute(Router& router, MetricsDeps deps) {}

}  // namespace vexolt::http
