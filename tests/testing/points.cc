#include "testing/points.h"

#include <gtest/gtest.h>

#include "sink/sink_server.h"
#include "testing/temp_dir.h"

namespace vexolt::testing {

void PrintTo(const GaugePoint& p, std::ostream* os) { *os << p.metric << "{" << p.tags << "}=" << p.value; }

std::vector<GaugePoint> GaugePoints(const funcs::MetricList& points) {
  std::vector<GaugePoint> out;
  for (const auto& p : points) {
    EXPECT_EQ(p.metrictype(), "gauge") << p.metric();
    out.push_back({p.metric(), p.tags(), p.value()});
  }
  return out;
}

std::vector<std::pair<std::string, double>> UntaggedValues(const funcs::MetricList& points) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& p : points) {
    EXPECT_EQ(p.tags(), "") << p.metric();
    out.emplace_back(p.metric(), p.value());
  }
  return out;
}

std::map<std::string, double> PublishedGauges(funcs::Registry& registry) {
  std::map<std::string, double> out;
  for (const auto& family : registry.Prometheus().Collect()) {
    if (family.metric.size() == 1) out[family.name] = family.metric[0].gauge.value;
  }
  return out;
}

common::HostPaths FixtureHost(const std::string& path) {
  return common::HostPaths::Rooted(SourcePath("tests/fixtures/" + path));
}

std::chrono::system_clock::time_point Unix(int64_t t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

std::vector<int> RequestSizes(const sink::SinkServer& sink) {
  std::vector<int> sizes;
  for (const auto& r : sink.UpdateRequests()) sizes.push_back(r.metricvalues_size());
  return sizes;
}

}  // namespace vexolt::testing
