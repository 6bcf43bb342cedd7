#pragma once
// How tests look at what collectors and the upstream produced: points reduced to the fields a
// test compares, published gauges by name, fixture hosts and the sizes of received batches.

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/host_paths.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"

namespace vexolt::sink {
class SinkServer;
}

namespace vexolt::testing {

// A point as tests compare it: metric, tags and value.
struct GaugePoint {
  std::string metric;
  std::string tags;
  double value;
  bool operator==(const GaugePoint&) const = default;
};
void PrintTo(const GaugePoint& p, std::ostream* os);

// Metric, tags and value of each point; each point is expected to be a gauge.
std::vector<GaugePoint> GaugePoints(const funcs::MetricList& points);
// Metric and value of each point; each point is expected to carry no tags.
std::vector<std::pair<std::string, double>> UntaggedValues(const funcs::MetricList& points);
// The value of every single-sample metric family of a registry, by family name.
std::map<std::string, double> PublishedGauges(funcs::Registry& registry);
// A host whose /proc and /sys are the fixture tree tests/fixtures/<path>.
common::HostPaths FixtureHost(const std::string& path);
// A time point `t` seconds after the epoch.
std::chrono::system_clock::time_point Unix(int64_t t);
// The number of points in each Update request the sink received, in order.
std::vector<int> RequestSizes(const sink::SinkServer& sink);

}  // namespace vexolt::testing
