/*
 * Tests for the load-average collector. LoadAvgGauges registers three gauges in the registry when
 * it is constructed. LoadAvgMetrics reads proc/loadavg under a rooted HostPaths, returns three
 * untagged gauge points and sets the gauges. On a read or parse failure it returns no points and
 * logs one ERROR line.
 */
#include "agent/funcs/loadavg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::funcs {
namespace {

using ::testing::HasSubstr;

TEST(LoadAvgMetricsTest, PointsAndGauges) {
  Registry registry;
  LoadAvgGauges gauges(registry);
  // testing::PublishedGauges from the start, with the value 0.
  const auto at_start = testing::PublishedGauges(registry);
  // These gauges exist before any reading succeeds, unlike the memory gauges, which wait for their
  // first success.
  EXPECT_EQ(at_start.size(), 3u);
  EXPECT_EQ(at_start.at("sys_host_loadavg1min"), 0.0);
  const MetricList points = LoadAvgMetrics(
      common::HostPaths::Rooted(testing::SourcePath("tests/fixtures/load/typical")), gauges);
  ASSERT_EQ(points.size(), 3u);
  const std::pair<std::string, double> want[] = {{"sys.host.loadavg1min", 0.5},
                                                 {"sys.host.loadavg5min", 1.1},
                                                 {"sys.host.loadavg15min", 2.4}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(points[i].metric(), want[i].first);
    EXPECT_EQ(points[i].value(), want[i].second) << i;  // carried to one decimal
    EXPECT_EQ(points[i].tags(), "");
    EXPECT_EQ(points[i].metrictype(), "gauge");
  }
  const auto published = testing::PublishedGauges(registry);
  // The gauges keep the unrounded readings, while the points hold them to one decimal: 0.52 gives
  // 0.5, 1.07 gives 1.1, and 2.35, stored slightly above, gives 2.4.
  EXPECT_EQ(published.at("sys_host_loadavg1min"), 0.52);
  EXPECT_EQ(published.at("sys_host_loadavg5min"), 1.07);
  EXPECT_EQ(published.at("sys_host_loadavg15min"), 2.35);
}

// Each case gets a fresh temp host, registry and log capture, so one case's log text cannot
// satisfy another case's check.
TEST(LoadAvgMetricsTest, FailuresGiveNoPoints) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string logged;
  };
  const Case cases[] = {
      {nullptr, "no such file or directory"},
      {"0.5 0.6\n", "loadavg has 2 fields, want at least 3"},
      {"0.5 x 0.7 1/2 3\n", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    testing::TempDir host;
    // A null content leaves proc/loadavg absent, which produces the open error.
    if (c.content != nullptr) testing::WriteFile(host.Sub("proc/loadavg"), c.content);
    Registry registry;
    LoadAvgGauges gauges(registry);
    EXPECT_TRUE(LoadAvgMetrics(common::HostPaths::Rooted(host.path()), gauges).empty());
    EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][LoadAvgMetrics] get loadavg failed: "))
        << c.logged;
    // The trailing newline requires each detail to end the logged line.
    EXPECT_THAT(capture.Text(), HasSubstr(c.logged + "\n"));
  }
}

}  // namespace
}  // namespace vexolt::funcs
