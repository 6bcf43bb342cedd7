/*
 * Checks the memory collector end to end against fixture hosts and temp dirs. It covers point
 * names and order, values derived with and without MemAvailable and swap, one-decimal percents,
 * and when the four gauges appear in the registry.
 */
#include "agent/funcs/mem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::funcs {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Same order in which MemMetrics pushes its points.
const std::vector<std::string> kMetrics = {
    "sys.host.memory.used",         "sys.host.memory.free",
    "sys.host.memory.swap.used",    "sys.host.memory.swap.free",
    "sys.host.memory.free.percent", "sys.host.memory.used.percent",
    "sys.host.memory.swap.free.percent", "sys.host.memory.swap.used.percent"};

std::vector<double> Values(const MetricList& points) {
  std::vector<double> out;
  for (const auto& p : points) out.push_back(p.value());
  return out;
}

// Typical: 8388608 free plus 7995392 used makes a total of 16384000, so free is 51.2 percent; swap
// 524288 used of 2097152 is 25 percent.
TEST(MemMetricsTest, WorkedExamples) {
  struct Case {
    std::string scenario;
    std::vector<double> want;  // in point order
  };
  const Case cases[] = {
      // 8 GiB available is reported as 8388608 KiB free; used = total - available.
      {"typical", {7995392, 8388608, 524288, 1572864, 51.2, 48.8, 75.0, 25.0}},
      // Without MemAvailable free is MemFree + Buffers + Cached; without swap its four
      // values are 0.
      {"no-available", {3000000, 1000000, 0, 0, 25.0, 75.0, 0, 0}},
  };
  for (const Case& c : cases) {
    Registry registry;
    MemGauges gauges(registry);
    // A fresh registry per case keeps one scenario's gauges out of the next.
    const MetricList points = MemMetrics(testing::FixtureHost("mem/" + c.scenario), gauges);
    // ASSERT ends the case before a short list is indexed.
    ASSERT_EQ(points.size(), 8u) << c.scenario;
    std::vector<std::string> names;
    for (const auto& p : points) {
      names.push_back(p.metric());
      EXPECT_EQ(p.tags(), "");
      EXPECT_EQ(p.metrictype(), "gauge");
    }
    EXPECT_THAT(names, ElementsAreArray(kMetrics));
    EXPECT_THAT(Values(points), ElementsAreArray(c.want)) << c.scenario;
  }
}

TEST(MemMetricsTest, PercentsAreCarriedToOneDecimal) {
  // Used is 3 - 1 = 2; 100/3 prints as 33.3 and 200/3 as 66.7, and swap gives the same figures.
  const sys::Mem m{.MemTotal = 3, .MemFree = 1, .SwapTotal = 3, .SwapUsed = 2, .SwapFree = 1};
  const MemValues v = ComputeMemValues(m);
  EXPECT_EQ(v.free_percent, 33.3);
  EXPECT_EQ(v.used_percent, 66.7);
  EXPECT_EQ(v.swap_free_percent, 33.3);
  EXPECT_EQ(v.swap_used_percent, 66.7);
  // MemAvailable 0 counts as missing; a total of 0 gives both percents 0.
  const MemValues z = ComputeMemValues(sys::Mem{.Buffers = 1, .Cached = 2, .MemFree = 3});
  EXPECT_EQ(z.free, 6.0);
  EXPECT_EQ(z.free_percent, 0.0);
  EXPECT_EQ(z.used_percent, 0.0);
}

// The gauges appear only after the first successful reading, with the values unrounded.
TEST(MemMetricsTest, GaugesArePublishedFromTheFirstSuccessOn) {
  // The temp host starts empty, so the first reading fails on a missing proc/meminfo.
  testing::LogCapture capture;
  testing::TempDir host;
  Registry registry;
  MemGauges gauges(registry);
  EXPECT_TRUE(MemMetrics(common::HostPaths::Rooted(host.path()), gauges).empty());
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][MemMetrics] get memory info failed: open " +
                                        host.Sub("proc/meminfo") + ": no such file or directory\n"));
  EXPECT_FALSE(gauges.Registered());
  EXPECT_TRUE(testing::PublishedGauges(registry).empty());

  // Without MemAvailable, Buffers or Cached lines, free is MemFree 1 and used is 3 - 1 = 2.
  testing::WriteFile(host.Sub("proc/meminfo"),
                     "MemTotal: 3 kB\nMemFree: 1 kB\nSwapTotal: 0 kB\n");
  EXPECT_EQ(MemMetrics(common::HostPaths::Rooted(host.path()), gauges).size(), 8u);
  EXPECT_TRUE(gauges.Registered());
  const auto published = testing::PublishedGauges(registry);
  // Only the four memory gauges are registered; swap has points but no gauges.
  EXPECT_EQ(published.size(), 4u);
  EXPECT_EQ(published.at("sys_host_memory_used"), 2.0);
  EXPECT_EQ(published.at("sys_host_memory_free"), 1.0);
  // The percent gauges show one decimal because ComputeMemValues rounds them before Set.
  EXPECT_EQ(published.at("sys_host_memory_used_percent"), 66.7);
  EXPECT_EQ(published.at("sys_host_memory_free_percent"), 33.3);

  // A later failure keeps them published with their last values.
  std::filesystem::remove(host.Sub("proc/meminfo"));
  // Removing the file makes the next reading fail again, this time after registration.
  EXPECT_TRUE(MemMetrics(common::HostPaths::Rooted(host.path()), gauges).empty());
  EXPECT_EQ(testing::PublishedGauges(registry).at("sys_host_memory_used"), 2.0);
}

}  // namespace
}  // namespace vexolt::funcs
