/*
 * Exercises CpuStats and CpuMetrics in two ways: CpuHost rewrites a temporary rooted /proc/stat
 * and calls UpdateCpuStat, so each Sample shifts one snapshot into the two-slot history, while the
 * pair tests install parsed snapshots directly with SetHistoryForTest. The checks then read
 * per-row percentages, the order, count and rounding of the collector's points against the exact
 * gauge values, the NaN and backwards-counter cases with their log lines, the inclusive
 * soft-interrupt thresholds and the JSON dump. A final run of the sampler beside the readers is
 * there for the thread sanitizer.
 */
#include "agent/funcs/cpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::funcs {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::LogCapture;

std::string FixtureStat(const std::string& scenario) {
  // Fixtures live in the source tree, one directory per scenario, each holding a proc/stat file.
  return testing::ReadFile(testing::SourcePath("tests/fixtures/cpu/" + scenario + "/proc/stat"));
}

// A host whose /proc/stat the test rewrites between samples.
class CpuHost {
 public:
  // dir_ is declared before stats_, so the temporary root exists and its path is valid when
  // CpuStats is built over it; reordering the members would hand CpuStats the path of an
  // unconstructed TempDir.
  CpuHost() : stats_(common::HostPaths::Rooted(dir_.path())) {}
  void SetStat(const std::string& content) { testing::WriteFile(dir_.Sub("proc/stat"), content); }
  // Writes the file, then takes one sampler step and returns its status, so a failed read shows in
  // the test.
  absl::Status Sample(const std::string& content) {
    SetStat(content);
    return stats_.UpdateCpuStat();
  }
  CpuStats& stats() { return stats_; }
  const std::string& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  CpuStats stats_;
};

// The ten per-row metrics in the order CpuMetrics emits them for each row.
const std::vector<std::string> kRowMetrics = {
    "sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",  "sys.host.cpu.softirq",
    "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice", "sys.host.cpu.system",
    "sys.host.cpu.steal", "sys.host.cpu.guest"};
// Emitted once, after every row, with empty tags, in this threshold order.
const std::vector<std::string> kCountMetrics = {
    "sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70",
    "sys.host.cpu.softirq.higher85", "sys.host.cpu.softirq.higher90"};

// metric + "|" + tags -> value
std::map<std::string, double> ByKey(const MetricList& points) {
  std::map<std::string, double> out;
  // Keys look like "sys.host.cpu.usage|cpu=cpu0"; the count points have empty tags and give keys
  // like "sys.host.cpu.softirq.higher50|".
  for (const auto& p : points) out[p.metric() + "|" + p.tags()] = p.value();
  return out;
}

std::vector<double> Counts(const MetricList& points) {
  std::vector<double> out;
  // The last four points are the soft-interrupt counts; callers pass a list that ends with them,
  // since the unsigned start index needs at least four points.
  for (size_t i = points.size() - 4; i < points.size(); ++i) out.push_back(points[i].value());
  return out;
}

TEST(CpuTest, WorkedExample) {
  CpuHost host;
  ASSERT_TRUE(host.Sample(FixtureStat("example-t0")).ok());
  ASSERT_TRUE(host.Sample(FixtureStat("example-t1")).ok());
  const CpuStats& s = host.stats();
  ASSERT_TRUE(s.CpuPrepared());

  // Usage is the complement of idle: user 30 + system 10 + iowait 5 + softirq 5 make up the busy
  // 50.
  EXPECT_DOUBLE_EQ(s.cpuUsage("cpu0"), 50.0);
  EXPECT_DOUBLE_EQ(s.cpuIdleUsage("cpu0"), 50.0);
  EXPECT_DOUBLE_EQ(s.cpuUser("cpu0"), 30.0);
  EXPECT_DOUBLE_EQ(s.cpuSystem("cpu0"), 10.0);
  EXPECT_DOUBLE_EQ(s.cpuIowait("cpu0"), 5.0);
  EXPECT_DOUBLE_EQ(s.cpuSoftIrq("cpu0"), 5.0);
  for (double v : {s.cpuIrq("cpu0"), s.cpuNice("cpu0"), s.cpuSteal("cpu0"), s.cpuGuest("cpu0")}) {
    EXPECT_EQ(v, 0.0);
  }
  // A row absent from both samples has no interval, hence NaN.
  EXPECT_TRUE(std::isnan(s.cpuUsage("cpu9")));  // no such row

  Registry registry;
  CpuGauges cpu_gauges(registry);
  const auto points = ByKey(CpuMetrics(s, cpu_gauges));
  EXPECT_EQ(points.at("sys.host.cpu.usage|cpu=cpu0"), 50.0);
  // The all-CPU row "cpu" is published with the label cpu=cpu like any other row.
  EXPECT_EQ(points.at("sys.host.cpu.user|cpu=cpu"), 30.0);
  EXPECT_EQ(points.at("sys.host.cpu.softirq.higher50|"), 0.0);
}

TEST(CpuTest, FourCpusGiveFiftyFourPoints) {
  CpuHost host;
  ASSERT_TRUE(host.Sample(FixtureStat("four-cpus")).ok());
  ASSERT_TRUE(host.Sample(FixtureStat("four-cpus-1s")).ok());
  Registry registry;
  CpuGauges cpu_gauges(registry);
  const MetricList points = CpuMetrics(host.stats(), cpu_gauges);

  // Five rows (cpu, cpu0 to cpu3) times ten metrics, plus the four counts: 5 × 10 + 4 = 54.
  ASSERT_EQ(points.size(), 54u);
  std::vector<std::string> want_order;
  // Ascending name order puts the all-CPU row "cpu" before "cpu0".
  for (const char* row : {"cpu", "cpu0", "cpu1", "cpu2", "cpu3"}) {
    for (const auto& m : kRowMetrics) want_order.push_back(m + "|cpu=" + row);
  }
  for (const auto& m : kCountMetrics) want_order.push_back(m + "|");
  std::vector<std::string> got_order;
  for (const auto& p : points) {
    got_order.push_back(p.metric() + "|" + p.tags());
    EXPECT_EQ(p.metrictype(), "gauge");
    EXPECT_EQ(p.endpoint(), "");
    EXPECT_EQ(p.timestamp(), 0);
  }
  EXPECT_THAT(got_order, ElementsAreArray(want_order));

  // cpu1 has softirq exactly 50, cpu2 exactly 90; the all-CPU row never counts.
  EXPECT_THAT(Counts(points), ElementsAreArray({2.0, 1.0, 1.0, 1.0}));

  // All-CPU row over 400 ticks: softirq 145 and iowait 5 are not whole tenths. Points are
  // rounded, gauges keep the exact value.
  const auto by_key = ByKey(points);
  // 145/400 = 36.25 and 5/400 = 1.25 appear with one decimal as 36.2 and 1.2, while 2.5 (10 of 400
  // ticks) passes unchanged.
  EXPECT_EQ(by_key.at("sys.host.cpu.softirq|cpu=cpu"), 36.2);
  EXPECT_EQ(by_key.at("sys.host.cpu.iowait|cpu=cpu"), 1.2);
  EXPECT_EQ(by_key.at("sys.host.cpu.system|cpu=cpu"), 2.5);
  CpuGauges& g = cpu_gauges;
  // Add with a label set that already exists returns the series CpuMetrics set, so Value reads
  // what the collector wrote.
  EXPECT_EQ(g.SoftIrq->Add({{"cpu", "cpu"}}).Value(), 36.25);
  EXPECT_EQ(g.Iowait->Add({{"cpu", "cpu"}}).Value(), 1.25);
  EXPECT_EQ(g.Usage->Add({{"cpu", "cpu3"}}).Value(), 0.0);
  // cpu3 was idle for the whole interval.
  EXPECT_EQ(g.Idle->Add({{"cpu", "cpu3"}}).Value(), 100.0);
  // The unregistered count families are still set, under the label cpu="cpu".
  EXPECT_EQ(g.SoftIrqHigher50->Add({{"cpu", "cpu"}}).Value(), 2.0);

  // The published registry carries the ten row gauges with five label sets each, not the counts.
  std::map<std::string, size_t> published;
  // Family names use underscores; each family holds one series per row label set.
  for (const auto& family : registry.Prometheus().Collect())
    published[family.name] = family.metric.size();
  EXPECT_EQ(published.size(), 10u);
  EXPECT_EQ(published["sys_host_cpu_usage"], 5u);
  EXPECT_EQ(published["sys_host_cpu_guest"], 5u);
  EXPECT_FALSE(published.contains("sys_host_cpu_softirq_higher50"));
}

TEST(CpuTest, NothingUntilTwoSamples) {
  CpuHost host;
  Registry registry;
  CpuGauges cpu_gauges(registry);
  EXPECT_FALSE(host.stats().CpuPrepared());
  EXPECT_TRUE(CpuMetrics(host.stats(), cpu_gauges).empty());
  ASSERT_TRUE(host.Sample(FixtureStat("four-cpus")).ok());
  EXPECT_FALSE(host.stats().CpuPrepared());
  EXPECT_TRUE(CpuMetrics(host.stats(), cpu_gauges).empty());
  ASSERT_TRUE(host.Sample(FixtureStat("four-cpus-1s")).ok());
  EXPECT_TRUE(host.stats().CpuPrepared());
}

TEST(CpuTest, StalledRowKeepsItsLastInterval) {
  LogCapture capture;
  CpuHost host;
  const CpuStats& s = host.stats();
  // cpu1 counts ticks in every sample and shows that the carry is per row.
  ASSERT_TRUE(host.Sample("cpu0 100 0 0 100 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0\n").ok());
  ASSERT_TRUE(host.Sample("cpu0 150 0 0 150 0 0 0 0 0\ncpu1 10 0 0 10 0 0 0 0 0\n").ok());
  // cpu0 moved from 100/100 to 150/150: 50 user ticks of 100.
  EXPECT_DOUBLE_EQ(s.cpuUsage("cpu0"), 50.0);
  // Two samples in a row without a tick for cpu0: it keeps reporting 50.
  ASSERT_TRUE(host.Sample("cpu0 150 0 0 150 0 0 0 0 0\ncpu1 30 0 0 10 0 0 0 0 0\n").ok());
  // cpu0's Total did not advance, yet the value stays 50 instead of NaN, so that row's pair still
  // spans 100 to 150; cpu1 gained 20 user ticks of 20, which gives 100%.
  EXPECT_DOUBLE_EQ(s.cpuUsage("cpu0"), 50.0);
  EXPECT_DOUBLE_EQ(s.cpuUser("cpu0"), 50.0);
  EXPECT_DOUBLE_EQ(s.cpuUsage("cpu1"), 100.0);
  ASSERT_TRUE(host.Sample("cpu0 150 0 0 150 0 0 0 0 0\ncpu1 30 0 0 30 0 0 0 0 0\n").ok());
  EXPECT_DOUBLE_EQ(s.cpuUsage("cpu0"), 50.0);
  // cpu1's new 20 ticks are all idle, so its usage falls to 0 while cpu0 still carries its old
  // interval.
  EXPECT_DOUBLE_EQ(s.cpuUsage("cpu1"), 0.0);
  // Ticks again: the pair is the last stalled sample and the new one.
  ASSERT_TRUE(host.Sample("cpu0 180 0 0 220 0 0 0 0 0\ncpu1 40 0 0 30 0 0 0 0 0\n").ok());
  // From the last stalled counts 150/150 to 180/220: 30 user and 70 idle ticks of 100.
  EXPECT_DOUBLE_EQ(s.cpuUsage("cpu0"), 30.0);
  EXPECT_DOUBLE_EQ(s.cpuIdleUsage("cpu0"), 70.0);

  Registry registry;
  CpuGauges cpu_gauges(registry);
  // Two rows times ten plus four counts; the carried row yields no NaN, so nothing is dropped or
  // logged.
  EXPECT_EQ(CpuMetrics(s, cpu_gauges).size(), 24u);
  EXPECT_THAT(capture.Text(), Not(HasSubstr("nan")));
}

TEST(CpuTest, ReadFailureLeavesHistoryAlone) {
  LogCapture capture;
  CpuHost host;
  ASSERT_TRUE(host.Sample(FixtureStat("example-t0")).ok());
  ASSERT_TRUE(host.Sample(FixtureStat("example-t1")).ok());
  const ProcStatSlots before = host.stats().GetProcStats();
  // Removing the file makes the next read fail at open.
  std::filesystem::remove(host.root() + "/proc/stat");
  EXPECT_FALSE(host.stats().UpdateCpuStat().ok());
  const ProcStatSlots after = host.stats().GetProcStats();
  // optional<ProcStat> equality compares whole snapshots, so any shift of the history would show
  // here.
  EXPECT_EQ(after.newest, before.newest);
  EXPECT_EQ(after.previous, before.previous);
  // Still the value from the example pair.
  EXPECT_DOUBLE_EQ(host.stats().cpuUsage("cpu0"), 50.0);
  // The message carries the rooted path, not the bare /proc/stat.
  EXPECT_THAT(capture.Text(),
              HasSubstr("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: open " +
                        host.root() + "/proc/stat: no such file or directory\n"));
}

// Collector output for a given pair of samples.
struct PairCase {
  std::string name;
  std::string previous;
  std::string newest;
  std::map<std::string, double> want;  // metric|tags -> value
  std::vector<std::string> absent;     // metric|tags that must not appear
  std::vector<std::string> log_lines;  // substrings of the log

  // Lets gtest name a failing case by its name instead of dumping the struct.
  friend void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }
};

class CpuPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(CpuPairTest, Values) {
  const PairCase& c = GetParam();
  LogCapture capture;
  // The root is never read, because the history is installed directly.
  CpuStats stats(common::HostPaths::Rooted("/nonexistent"));
  // The braces follow ProcStatSlots order, newest first.
  stats.SetHistoryForTest({sys::parseProcStat(c.newest), sys::parseProcStat(c.previous)});
  Registry registry;
  CpuGauges cpu_gauges(registry);
  const MetricList points = CpuMetrics(stats, cpu_gauges);
  const auto got = ByKey(points);
  for (const auto& [key, value] : c.want) {
    ASSERT_TRUE(got.contains(key)) << key;
    EXPECT_EQ(got.at(key), value) << key;
  }
  for (const auto& key : c.absent) EXPECT_FALSE(got.contains(key)) << key;
  // Every point, the counts included, must be finite and within ±100; a NaN row that slipped
  // through would fail here.
  for (const auto& p : points) {
    EXPECT_TRUE(std::isfinite(p.value())) << p.metric() << " " << p.tags();
    EXPECT_LE(std::abs(p.value()), 100.0) << p.metric() << " " << p.tags();
  }
  const std::string logged = capture.Text();
  for (const auto& line : c.log_lines) EXPECT_THAT(logged, HasSubstr(line));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuPairTest,
    ::testing::Values(
        PairCase{"UserWentBackwards",
                 "cpu0 100 0 0 100 0 0 0 0 0\n",
                 "cpu0 90 0 0 200 0 0 0 0 0 20\n",  // T = 110, user reads as no change
                 {{"sys.host.cpu.user|cpu=cpu0", 0.0},
                  {"sys.host.cpu.idle|cpu=cpu0", 90.9},
                  {"sys.host.cpu.usage|cpu=cpu0", 9.1}},
                 {},
                 {}},
        PairCase{"TotalWentBackwards",
                 "cpu0 100 0 0 100 0 0 0 0 0\ncpu1 10 0 0 10 0 0 0 0 0\n",
                 "cpu0 50 0 0 120 0 0 0 0 0\ncpu1 20 0 0 20 0 0 0 0 0\n",
                 {{"sys.host.cpu.usage|cpu=cpu1", 50.0}},
                 {"sys.host.cpu.usage|cpu=cpu0", "sys.host.cpu.idle|cpu=cpu0"},
                 {"[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 170 \n"}},
        PairCase{"IowaitWentBackwards",
                 "cpu0 0 0 0 100 50 0 0 0 0\n",
                 "cpu0 10 0 0 200 40 0 0 0 0\n",  // T = 100
                 {{"sys.host.cpu.iowait|cpu=cpu0", 0.0}, {"sys.host.cpu.idle|cpu=cpu0", 100.0}},
                 {},
                 {"[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                  "procStatHistory[1].Cpu.Iowait\n"}},
        PairCase{"TenthColumnCountsInTotalOnly",
                 "cpu0 0 0 0 0 0 0 0 0 0 0\n",
                 "cpu0 10 0 0 40 0 0 0 0 0 50\n",
                 {{"sys.host.cpu.user|cpu=cpu0", 10.0},
                  {"sys.host.cpu.idle|cpu=cpu0", 40.0},
                  {"sys.host.cpu.usage|cpu=cpu0", 60.0},
                  {"sys.host.cpu.guest|cpu=cpu0", 0.0}},
                 {},
                 {}},
        PairCase{"RowWithoutPairIsLeftOut",
                 "cpu0 0 0 0 0 0 0 0 0 0\n",
                 "cpu0 10 0 0 10 0 0 0 0 0\ncpu1 10 0 0 10 0 0 0 0 0\n",
                 {{"sys.host.cpu.usage|cpu=cpu0", 50.0}},
                 {"sys.host.cpu.usage|cpu=cpu1"},
                 {}},
        PairCase{"NoTicksIsNaN",
                 "cpu0 100 0 0 100 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0\n",
                 "cpu0 100 0 0 100 0 0 0 0 0\ncpu1 0 0 0 10 0 0 0 0 0\n",
                 {{"sys.host.cpu.idle|cpu=cpu1", 100.0}, {"sys.host.cpu.softirq.higher50|", 0.0}},
                 {"sys.host.cpu.usage|cpu=cpu0"},
                 {"[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 200 \n"}}),
    [](const auto& info) { return info.param.name; });

TEST(CpuTest, SoftIrqThresholds) {
  // softirq per 1000 ticks: all-CPU 95, then 50.0, 49.9, 70, 85, 90.
  const std::string previous =
      "cpu 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0\n"
      "cpu2 0 0 0 0 0 0 0 0 0\ncpu3 0 0 0 0 0 0 0 0 0\ncpu4 0 0 0 0 0 0 0 0 0\n";
  const std::string newest =
      "cpu 0 0 0 50 0 0 950 0 0\ncpu0 0 0 0 500 0 0 500 0 0\ncpu1 0 0 0 501 0 0 499 0 0\n"
      "cpu2 0 0 0 300 0 0 700 0 0\ncpu3 0 0 0 150 0 0 850 0 0\ncpu4 0 0 0 100 0 0 900 0 0\n";
  CpuStats stats(common::HostPaths::Rooted("/nonexistent"));
  stats.SetHistoryForTest({sys::parseProcStat(newest), sys::parseProcStat(previous)});
  Registry registry;
  CpuGauges cpu_gauges(registry);
  const MetricList points = CpuMetrics(stats, cpu_gauges);
  // Six rows times ten metrics, plus the four counts.
  ASSERT_EQ(points.size(), 6u * 10 + 4);
  // The thresholds are inclusive: 50.0 counts toward higher50 and 49.9 does not, so 50, 70, 85 and
  // 90 give 4, 3, 2, 1; the all-CPU row's 95 would otherwise raise every count by one.
  EXPECT_THAT(Counts(points), ElementsAreArray({4.0, 3.0, 2.0, 1.0}));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(points[points.size() - 4 + i].metric(), kCountMetrics[i]);
    EXPECT_EQ(points[points.size() - 4 + i].tags(), "");
  }
}

TEST(CpuTest, HistoryJson) {
  CpuStats stats(common::HostPaths::Rooted("/nonexistent"));
  // An empty history dumps both slots as null.
  EXPECT_EQ(ProcStatHistoryJson(stats.GetProcStats()).dump(), "[null,null]");
  // The input lists cpu1 before cpu0 and gives cpu0 a single field; the dump sorts the rows and
  // reads the missing fields as 0.
  stats.SetHistoryForTest(
      {sys::parseProcStat("cpu1 1 2 3 4 5 6 7 8 9 10\ncpu0 1\nctxt 5\nprocesses 6\n"
                          "procs_running 7\nprocs_blocked 8\n"),
       std::nullopt});
  // cpu1's Total 55 is the sum 1 to 10, so the tenth field counts toward Total though it has no
  // key of its own; cpu0's Total is its single field, 1.
  EXPECT_EQ(ProcStatHistoryJson(stats.GetProcStats()).dump(),
            "[{\"Cpus\":{"
            "\"cpu0\":{\"User\":1,\"Nice\":0,\"System\":0,\"Idle\":0,\"Iowait\":0,\"Irq\":0,"
            "\"SoftIrq\":0,\"Steal\":0,\"Guest\":0,\"Total\":1},"
            "\"cpu1\":{\"User\":1,\"Nice\":2,\"System\":3,\"Idle\":4,\"Iowait\":5,\"Irq\":6,"
            "\"SoftIrq\":7,\"Steal\":8,\"Guest\":9,\"Total\":55}},"
            "\"Ctxt\":5,\"Processes\":6,\"ProcsRunning\":7,\"ProcsBlocked\":8},null]");
}

// The sampler, the collector and the dump run on different threads. Its checks are weak on
// purpose: it is here for the thread sanitizer, which sees a race it does not.
TEST(CpuTest, SamplerAndReadersRunConcurrently) {
  LogCapture capture;
  CpuHost host;
  host.SetStat(FixtureStat("four-cpus"));
  Registry registry;
  CpuGauges cpu_gauges(registry);
  // The jthread joins when the scope ends, before host is destroyed, so its 50 sampler steps
  // overlap the readers below.
  std::jthread sampler([&] {
    for (int i = 0; i < 50; ++i) (void)host.stats().UpdateCpuStat();
  });
  // Results are discarded; only the overlapping use of the locks matters here.
  for (int i = 0; i < 50; ++i) {
    (void)CpuMetrics(host.stats(), cpu_gauges);
    (void)ProcStatHistoryJson(host.stats().GetProcStats());
    (void)host.stats().cpuIowait("cpu0");
  }
}

}  // namespace
}  // namespace vexolt::funcs
