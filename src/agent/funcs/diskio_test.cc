/*
 * Tests the disk I/O source end to end. A DiskHost writes a /proc/diskstats text under a temporary
 * root, advances a fake clock and calls UpdateDiskStats, which keeps a newest and a previous
 * sample for each device. IOStatsMetrics turns that pair into eight gauge points per device and
 * sets the matching Prometheus gauges, while GetDiskStats and DiskStatsJson expose the history
 * itself. The cases pin down the per-second arithmetic, the whole-second rule, when devices enter
 * or leave the history, the device-name filter, failed reads, the kernel release lookup, the
 * collector table entry and concurrent use.
 */
#include "agent/funcs/diskio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::funcs {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

using Counters = std::array<uint64_t, 11>;  // fields 4 to 14 of a line

// A 14-field line (kernel 4.9 layout).
std::string Line(const std::string& device, const Counters& c) {
  // The major and minor numbers are fixed, and with the device name and the eleven counters the
  // line has the 14 fields of the 4.9 layout.
  std::string out = "   8       0 " + device;
  for (uint64_t v : c) out += " " + std::to_string(v);
  return out + "\n";
}

// reads, merged reads, sectors read, ms reading, writes, merged writes, sectors written,
// ms writing, in progress, ms doing I/O, weighted ms.
Counters C(uint64_t rreq, uint64_t rmerged, uint64_t rsec, uint64_t rms, uint64_t wreq, uint64_t wmerged,
           uint64_t wsec, uint64_t wms, uint64_t total) {
  // In-progress and weighted time are always 0 here, and `total` fills the ms-doing-I/O field that
  // the util cases vary.
  return {rreq, rmerged, rsec, rms, wreq, wmerged, wsec, wms, 0, total, 0};
}

// A host whose /proc/diskstats the test rewrites between sampler steps.
class DiskHost {
 public:
  // dir_ and clock_ are declared before stats_, so both are already built when stats_ takes the
  // rooted paths and the clock; putting stats_ first would hand it members not yet constructed.
  // The release matches the 4.9 layout that Line writes.
  DiskHost() : stats_(common::HostPaths::Rooted(dir_.path()), clock_, "4.9.337") {
    // Half a second into a second, so that steps of 800 ms land in different seconds.
    clock_.Advance(milliseconds(500));
  }
  // Each step rewrites the whole file and reads it once, so the history sees exactly the given
  // text at the current fake time.
  absl::Status Sample(const std::string& content) {
    testing::WriteFile(dir_.Sub("proc/diskstats"), content);
    return stats_.UpdateDiskStats();
  }
  void Advance(milliseconds d) { clock_.Advance(d); }
  DiskIoStats& stats() { return stats_; }
  common::FakeClock& clock() { return clock_; }
  const std::string& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  common::FakeClock clock_;
  DiskIoStats stats_;
};

// The white list "." matches any non-empty device name, and the empty black list removes none.
config::BlackWhiteList AllDevices() { return {{"."}, {}}; }

// metric -> value for one device.
std::map<std::string, double> Values(const MetricList& points, const std::string& device) {
  // Only points tagged exactly device=<device> are kept, and a repeated metric name keeps its last
  // value.
  std::map<std::string, double> out;
  for (const auto& p : points) {
    if (p.tags() == "device=" + device) out[p.metric()] = p.value();
  }
  return out;
}

// Keys come in the map's iteration order, which is the order the expectations compare against.
std::vector<std::string> Keys(const DiskStatsMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(DiskIoTest, EightPointsInOrder) {
  DiskHost host;
  // The second sample, one second later, gives these deltas: 10 reads, 2 merged reads, 600 sectors
  // read, 30 ms reading, 10 writes, 3 merged writes, 400 sectors written, 20 ms writing and 500 ms
  // busy.
  ASSERT_TRUE(host.Sample(Line("sda", C(100, 10, 1000, 50, 40, 4, 800, 30, 200))).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(Line("sda", C(110, 12, 1600, 80, 50, 7, 1200, 50, 700))).ok());

  Registry registry;
  DiskIoGauges gauges(registry);
  const MetricList points = IOStatsMetrics(host.stats(), gauges, AllDevices());
  std::vector<std::string> names;
  for (const auto& p : points) {
    names.push_back(p.metric());
    EXPECT_EQ(p.tags(), "device=sda");
    EXPECT_EQ(p.metrictype(), "gauge");
  }
  EXPECT_THAT(names, ElementsAre("sys.host.disk.io.read.bytes", "sys.host.disk.io.write.bytes",
                                 "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests",
                                 "sys.host.disk.io.await", "sys.host.disk.io.rrqm.requests",
                                 "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"));
  // 600 sectors read, 400 written, 10 + 10 requests taking 30 + 20 ms, 500 ms busy.
  std::vector<double> values;
  for (const auto& p : points) values.push_back(p.value());
  // Bytes are sectors times 512. Await is 50 ms over 20 requests, which is 2.5 and is reported as
  // 2. Util is 500 busy ms of a 1000 ms window, so 50. The 2 and 3 merged requests are rrqm and
  // wrqm.
  EXPECT_THAT(values, ElementsAre(600 * 512, 400 * 512, 10, 10, 2, 2, 3, 50));

  // The same values reach the device-labelled Prometheus gauges, and Add with an existing label
  // set returns the series already set.
  const prometheus::Labels sda{{"device", "sda"}};
  EXPECT_EQ(gauges.ReadRequests->Add(sda).Value(), 10);
  EXPECT_EQ(gauges.WriteRequests->Add(sda).Value(), 10);
  EXPECT_EQ(gauges.Util->Add(sda).Value(), 50);
  EXPECT_EQ(gauges.ReadBytes->Add(sda).Value(), 600 * 512);
  EXPECT_EQ(gauges.WriteBytes->Add(sda).Value(), 400 * 512);
  std::vector<std::string> published;
  // Only five of the eight metrics are published as Prometheus families, under their names as
  // registered.
  for (const auto& family : registry.Prometheus().Collect()) published.push_back(family.name);
  EXPECT_THAT(published, UnorderedElementsAre("sys_host_disk_io_read_requests",
                                              "sys_host_disk_io_write_requests", "sys_host_disk_io_util",
                                              "sys_host_disk_io_read_bytes", "sys_host_disk_io_Write_bytes"));
}

// The worked values: each case is one window of `window` ms from `before` to `after`.
TEST(DiskIoTest, WindowValues) {
  struct Case {
    std::string name;
    int window_ms;
    Counters before, after;
    std::map<std::string, double> want;  // metric suffix -> value
  };
  // 50 - 100 in unsigned arithmetic wraps to 2^64 - 50, which is the delta a shrinking counter
  // produces.
  const uint64_t back = static_cast<uint64_t>(50) - 100;  // a counter that went backwards
  // The expectations show the arithmetic. Counts are divided by the whole seconds in the window:
  // 1020 ms and 1500 ms count as 1 and 2500 ms as 2, so 5 reads give 2. Await halves when the same
  // counters span two seconds. Util is capped at 100 when busy time exceeds the window, as with
  // 1050 ms of 1010. A backwards counter is reported as the wrapped unsigned difference rather
  // than clamped.
  const Case cases[] = {
      {"300 sectors in 1020 ms",
       1020,
       C(1, 0, 1000, 0, 0, 0, 0, 0, 0),
       C(2, 0, 1300, 0, 0, 0, 0, 0, 0),
       {{"read.bytes", 300 * 512}, {"read.requests", 1}}},
      {"5 reads in 2500 ms",
       2500,
       C(10, 0, 0, 0, 0, 0, 0, 0, 0),
       C(15, 0, 0, 0, 0, 0, 0, 0, 0),
       {{"read.requests", 2}}},
      {"await over one second",
       1000,
       C(10, 0, 0, 100, 10, 0, 0, 100, 0),
       C(12, 0, 0, 104, 12, 0, 0, 106, 0),
       {{"await", 2}, {"read.requests", 2}, {"write.requests", 2}}},
      {"await over two seconds",
       2000,
       C(10, 0, 0, 100, 10, 0, 0, 100, 0),
       C(12, 0, 0, 104, 12, 0, 0, 106, 0),
       {{"await", 1}, {"read.requests", 1}, {"write.requests", 1}}},
      {"no requests, no await",
       1000,
       C(10, 0, 0, 100, 10, 0, 0, 100, 0),
       C(10, 0, 0, 150, 10, 0, 0, 150, 0),
       {{"await", 0}}},
      {"busier than the window",
       1010,
       C(1, 0, 0, 0, 0, 0, 0, 0, 100),
       C(2, 0, 0, 0, 0, 0, 0, 0, 1150),
       {{"util", 100}}},
      {"a quarter busy",
       2000,
       C(1, 0, 0, 0, 0, 0, 0, 0, 100),
       C(2, 0, 0, 0, 0, 0, 0, 0, 600),
       {{"util", 25}}},
      {"merged",
       1000,
       C(1, 7, 0, 0, 0, 9, 0, 0, 0),
       C(2, 10, 0, 0, 0, 17, 0, 0, 0),
       {{"rrqm.requests", 3}, {"wrqm.requests", 8}}},
      {"sectors written",
       1500,
       C(1, 0, 0, 0, 0, 0, 100, 0, 0),
       C(2, 0, 0, 0, 0, 0, 1101, 0, 0),
       {{"write.bytes", 1001 * 512}}},
      {"sectors counter went backwards",
       1000,
       C(1, 0, 100, 0, 0, 0, 0, 0, 0),
       C(2, 0, 50, 0, 0, 0, 0, 0, 0),
       {{"read.bytes", static_cast<double>(back * 512)}}},
  };
  // Each case gets a fresh host, so no history carries over from the case before.
  for (const Case& c : cases) {
    DiskHost host;
    ASSERT_TRUE(host.Sample(Line("sda", c.before)).ok());
    host.Advance(milliseconds(c.window_ms));
    ASSERT_TRUE(host.Sample(Line("sda", c.after)).ok());
    Registry registry;
    DiskIoGauges gauges(registry);
    const auto got = Values(IOStatsMetrics(host.stats(), gauges, AllDevices()), "sda");
    // All eight metrics are present even when a case checks only some of them.
    ASSERT_EQ(got.size(), 8u) << c.name;
    for (const auto& [suffix, value] : c.want) {
      EXPECT_EQ(got.at("sys.host.disk.io." + suffix), value) << c.name << ": " << suffix;
    }
  }
}

TEST(DiskIoTest, NothingWithoutAWholeSecond) {
  DiskHost host;
  Registry registry;
  DiskIoGauges gauges(registry);
  EXPECT_TRUE(IOStatsMetrics(host.stats(), gauges, AllDevices()).empty());  // empty history
  const std::string t0 = Line("sda", C(1, 0, 10, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(host.Sample(t0).ok());
  EXPECT_TRUE(IOStatsMetrics(host.stats(), gauges, AllDevices()).empty());  // one sample
  // IODelta is 0 while a device has only one sample.
  EXPECT_EQ(host.stats().IODelta("sda", IOReadSectors), 0u);

  // 800 ms later, in the next second: a pair, but no whole second between its samples.
  host.Advance(milliseconds(800));
  ASSERT_TRUE(host.Sample(Line("sda", C(2, 0, 20, 0, 0, 0, 0, 0, 0))).ok());
  // Starting at .500 puts the second sample at 1.300. That is a new second, so the pair is stored
  // and IODelta reports its 800 ms and 10 sectors. The metrics still stay empty because the
  // samples are less than 1000 ms apart.
  EXPECT_EQ(host.stats().IODelta("sda", TS), 800u);
  EXPECT_EQ(host.stats().IODelta("sda", IOReadSectors), 10u);
  EXPECT_TRUE(IOStatsMetrics(host.stats(), gauges, AllDevices()).empty());
  // An unknown device also yields 0 rather than an error.
  EXPECT_EQ(host.stats().IODelta("nope", IOReadSectors), 0u);
}

TEST(DiskIoTest, SameSecondKeepsThePair) {
  DiskHost host;  // at .500
  ASSERT_TRUE(host.Sample(Line("sda", C(1, 0, 10, 0, 0, 0, 0, 0, 0))).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(Line("sda", C(2, 0, 20, 0, 0, 0, 0, 0, 0))).ok());
  host.Advance(milliseconds(300));  // .800 of the same second
  // A sample in the same second as the newest one is dropped rather than swapped in, so the pair
  // stays 10 and 20 sectors instead of moving to 20 and 90.
  ASSERT_TRUE(host.Sample(Line("sda", C(3, 0, 90, 0, 0, 0, 0, 0, 0))).ok());
  const DiskStatsMap m = host.stats().GetDiskStats();
  EXPECT_EQ(m.at("sda").newest->ReadSectors, 20u);
  EXPECT_EQ(m.at("sda").previous->ReadSectors, 10u);
}

TEST(DiskIoTest, DeviceNameFilter) {
  struct Case {
    std::string name;
    config::BlackWhiteList filter;
    std::vector<std::string> reported;
  };
  // Each filter is a white list and then a black list of regular expressions. A name is reported
  // when some white expression matches and no black one does. An empty white list reports nothing,
  // and an expression that fails to compile matches no name, so "(" and "[" change nothing.
  const Case cases[] = {
      {"empty white list", {{}, {}}, {}},
      {"whole disks", {{"^sd", "^vd"}, {"[0-9]$"}}, {"sda", "vdb"}},
      {"everything", {{"."}, {}}, {"sda", "sda1", "vdb", "vdb2"}},
      {"bad expression never matches", {{"(", "^vdb"}, {"["}}, {"vdb", "vdb2"}},
  };
  const std::string fixture =
      testing::ReadFile(testing::SourcePath("tests/fixtures/diskstats/kernel-4.9/proc/diskstats"));
  ASSERT_FALSE(fixture.empty());
  // The second sample adds one read to every device (ram0 and loop0 stay at "0").
  std::string later;
  for (const char* dev : {"sda", "sda1", "vdb", "vdb2"}) later += Line(dev, C(5000, 0, 0, 0, 0, 0, 0, 0, 0));
  // ram0 is absent from this read while loop0 stays, yet neither ever enters the history.
  later += "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n";
  for (const Case& c : cases) {
    DiskHost host;
    ASSERT_TRUE(host.Sample(fixture).ok());
    host.Advance(milliseconds(1000));
    ASSERT_TRUE(host.Sample(later).ok());
    Registry registry;
    DiskIoGauges gauges(registry);
    std::vector<std::string> devices;
    for (const auto& p : IOStatsMetrics(host.stats(), gauges, c.filter)) {
      // Util gives exactly one point per reported device, and substr(7) strips the "device="
      // prefix.
      if (p.metric() == "sys.host.disk.io.util") devices.push_back(p.tags().substr(7));
    }
    EXPECT_EQ(devices, c.reported) << c.name;
    EXPECT_EQ(Keys(host.stats().GetDiskStats()), (std::vector<std::string>{"sda", "sda1", "vdb", "vdb2"}))
        << "loop0 and ram0 were never read from";
  }
}

TEST(DiskIoTest, DeviceThatVanishesAloneIsDropped) {
  DiskHost host;
  const std::string both =
      Line("sda", C(1, 0, 0, 0, 0, 0, 0, 0, 0)) + Line("sdb", C(1, 0, 0, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(host.Sample(both).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(both).ok());
  host.Advance(milliseconds(1000));
  // This read lists fewer devices than the history holds, so the history is replaced by the read
  // and sdb disappears.
  ASSERT_TRUE(host.Sample(Line("sda", C(2, 0, 0, 0, 0, 0, 0, 0, 0))).ok());
  EXPECT_EQ(Keys(host.stats().GetDiskStats()), (std::vector<std::string>{"sda"}));
}

TEST(DiskIoTest, DeviceThatVanishesWhileAnotherAppearsStays) {
  DiskHost host;
  Registry registry;
  DiskIoGauges gauges(registry);
  ASSERT_TRUE(
      host.Sample(Line("sda", C(1, 0, 0, 0, 0, 0, 0, 0, 0)) + Line("sdb", C(1, 0, 100, 0, 0, 0, 0, 0, 0)))
          .ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(
      host.Sample(Line("sda", C(2, 0, 0, 0, 0, 0, 0, 0, 0)) + Line("sdb", C(2, 0, 300, 0, 0, 0, 0, 0, 0)))
          .ok());
  host.Advance(milliseconds(1000));
  // sdb goes, sdc comes: as many devices as in the history, so nothing is dropped.
  const std::string swapped =
      Line("sda", C(3, 0, 0, 0, 0, 0, 0, 0, 0)) + Line("sdc", C(3, 0, 0, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(host.Sample(swapped).ok());
  // sdb keeps its last pair from the second read, alongside the newly seen sdc.
  EXPECT_EQ(Keys(host.stats().GetDiskStats()), (std::vector<std::string>{"sda", "sdb", "sdc"}));
  // sdb's 300 - 100 sectors over one second still produce points after it has left
  // /proc/diskstats.
  EXPECT_EQ(
      Values(IOStatsMetrics(host.stats(), gauges, AllDevices()), "sdb").at("sys.host.disk.io.read.bytes"),
      200 * 512);

  // The next read has fewer devices than the history: the history becomes this read.
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(swapped).ok());
  EXPECT_EQ(Keys(host.stats().GetDiskStats()), (std::vector<std::string>{"sda", "sdc"}));
}

TEST(DiskIoTest, FailedReadKeepsTheHistory) {
  testing::LogCapture logs;
  DiskHost host;
  ASSERT_TRUE(host.Sample(Line("sda", C(1, 0, 0, 0, 0, 0, 0, 0, 0))).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(Line("sda", C(2, 0, 512, 0, 0, 0, 0, 0, 0))).ok());
  host.Advance(milliseconds(1000));
  // The sdb line has a non-numeric field, so the whole read fails. Its valid sda line is not
  // applied either, since the points still come from the pair of 0 and 512 sectors.
  const absl::Status st =
      host.Sample(Line("sda", C(3, 0, 5, 0, 0, 0, 0, 0, 0)) + "8 16 sdb 1 x 0 0 0 0 0 0 0 0 0\n");
  ASSERT_FALSE(st.ok());
  // The failure is logged exactly once, carrying the parser's message.
  EXPECT_EQ(logs.Count("[func][UpdateDiskStats] collect disk stats failed: parsing \"x\": invalid syntax"),
            1u);
  Registry registry;
  DiskIoGauges gauges(registry);
  EXPECT_EQ(
      Values(IOStatsMetrics(host.stats(), gauges, AllDevices()), "sda").at("sys.host.disk.io.read.bytes"),
      512 * 512);
}

TEST(DiskIoTest, HistoryJson) {
  DiskHost host;
  // Five nanoseconds past a whole second shows that TS is written with nine fractional digits.
  host.clock().SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                       std::chrono::nanoseconds(5));
  ASSERT_TRUE(host.Sample(Line("sda", C(1, 2, 3, 4, 5, 6, 7, 8, 9))).ok());
  // Each device maps to [newest, previous], with null in the second slot until a second sample
  // exists, and the fields appear in a fixed order.
  nlohmann::ordered_json j = DiskStatsJson(host.stats().GetDiskStats());
  EXPECT_EQ(
      j.dump(),
      R"({"sda":[{"Major":0,"Minor":0,"Device":"sda","ReadRequests":1,"ReadMerged":2,"ReadSectors":3,)"
      R"("MsecRead":4,"WriteRequests":5,"WriteMerged":6,"WriteSectors":7,"MsecWrite":8,"IosInProgress":0,)"
      R"("MsecTotal":9,"MsecWeightedTotal":0,"TS":"2023-11-14T22:13:20.000000005Z"},null]})");
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(Line("sda", C(2, 2, 3, 4, 5, 6, 7, 8, 9))).ok());
  j = DiskStatsJson(host.stats().GetDiskStats());
  // After the second sample, index 0 holds the new read and index 1 the earlier one.
  EXPECT_EQ(j["sda"][0]["ReadRequests"], 2);
  EXPECT_EQ(j["sda"][1]["ReadRequests"], 1);
  // An empty history serialises as an empty object.
  EXPECT_EQ(DiskStatsJson({}).dump(), "{}");
}

TEST(DiskIoTest, KernelReleaseSource) {
  testing::TempDir dir;
  // The spaces and the newline around the release are trimmed away.
  testing::WriteFile(dir.Sub("proc/sys/kernel/osrelease"), " 4.19.90-2102.2.0.aarch64\n");
  // The recorded release is used only for the unrooted host paths.
  cgroup::SetReleaseVersionForTest("5.10.0-recorded");
  // A host read through another root: its own release.
  EXPECT_EQ(DiskKernelRelease(common::HostPaths::Rooted(dir.path())), "4.19.90-2102.2.0.aarch64");
  // The agent's own host: the release recorded at start-up.
  EXPECT_EQ(DiskKernelRelease(common::HostPaths{}), "5.10.0-recorded");
  // Clearing the recorded value resets it for later tests and makes the unrooted lookup fall back
  // to reading the machine's own file.
  cgroup::SetReleaseVersionForTest("");
  EXPECT_FALSE(DiskKernelRelease(common::HostPaths{}).empty());  // this machine's osrelease
}

TEST(DiskIoTest, CollectorSet) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("proc/sys/kernel/osrelease"), "4.9.337\n");
  common::FakeClock clock;
  Registry registry;
  config::GlobalConfig cfg;
  // Only sda passes this filter, because sda1 ends in a digit, so the collector must report
  // exactly sda's eight points.
  cfg.Collector.DiskStats.DeviceName = {{"^sd"}, {"[0-9]$"}};
  const CollectorEnv env{common::HostPaths::Rooted(dir.path()), clock, registry,
                         std::make_shared<const config::GlobalConfig>(cfg)};
  CollectorSet set = DiskIoCollector(env);
  ASSERT_EQ(set.Collectors.size(), 1u);
  EXPECT_EQ(set.Collectors[0].Name, "agent/funcs.IOStatsMetrics");
  ASSERT_EQ(set.Samplers.size(), 1u);
  EXPECT_EQ(set.Samplers[0].Name, "disk");
  // Unlike the kernel-log follower, the disk sampler has no pause function.
  EXPECT_FALSE(set.Samplers[0].Pause);

  testing::WriteFile(dir.Sub("proc/diskstats"),
                     Line("sda", C(1, 0, 0, 0, 0, 0, 0, 0, 0)) + Line("sda1", C(1, 0, 0, 0, 0, 0, 0, 0, 0)));
  // Two steps one fake second apart form the first pair from which points can be computed.
  set.Samplers[0].Step({});
  clock.Advance(milliseconds(1000));
  testing::WriteFile(dir.Sub("proc/diskstats"),
                     Line("sda", C(2, 0, 0, 0, 0, 0, 0, 0, 0)) + Line("sda1", C(2, 0, 0, 0, 0, 0, 0, 0, 0)));
  set.Samplers[0].Step({});
  // Fn returns an optional list, and here it must hold a value.
  auto points = set.Collectors[0].Fn();
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 8u);
  EXPECT_EQ(points->front().tags(), "device=sda");
}

// The sampler writes while collectors and the management API read.
TEST(DiskIoTest, ConcurrentSamplerAndReaders) {
  DiskHost host;
  Registry registry;
  DiskIoGauges gauges(registry);
  std::atomic<bool> done{false};
  // The writer feeds 300 reads one fake second apart straight through UpdateDiskStatsFrom, without
  // going through the file.
  std::jthread writer([&] {
    common::FakeClock& clock = host.clock();
    for (uint64_t i = 1; i <= 300; ++i) {
      std::vector<sys::DiskStats> samples(3);
      for (size_t d = 0; d < samples.size(); ++d) {
        // Device names rotate with i: odd i gives sdb, sdc, sda and even i gives sda, sdb, sdc, so
        // the same names move between slots.
        samples[d].Device = "sd" + std::string(1, static_cast<char>('a' + (d + i % 2) % 3));
        samples[d].ReadRequests = i;
        samples[d].ReadSectors = i * 8;
        samples[d].TS = clock.Now();
      }
      // Every seventh read drops one device, which sends the history through its fewer-devices
      // replacement while the readers run.
      if (i % 7 == 0) samples.pop_back();
      host.stats().UpdateDiskStatsFrom(std::move(samples));
      clock.Advance(milliseconds(1000));
    }
    done = true;
  });
  size_t rounds = 0;
  // Readers keep going until the writer is done and for at least ten rounds, so some reads happen
  // even if the writer finishes first.
  while (!done || rounds < 10) {
    (void)IOStatsMetrics(host.stats(), gauges, AllDevices());
    (void)DiskStatsJson(host.stats().GetDiskStats());
    ++rounds;
  }
  writer.join();
  // The last read (i = 300) keeps all three devices, so the history it leaves holds entries.
  EXPECT_FALSE(host.stats().GetDiskStats().empty());
}

}  // namespace
}  // namespace vexolt::funcs
