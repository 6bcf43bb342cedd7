/*
 * Tests DfMetrics and DfCollector against fixture host trees and a fake statfs keyed by full path.
 * Each test builds its own BoundedStatfs, Registry and DfGauges, so no state crosses tests. Points
 * are flattened into (metric, tags, value) rows and compared with rows built from per-mount value
 * lists. Registry gauges and captured log lines are checked too. Two tests cover a statfs that
 * does not return: one uses a fake that blocks until released, the other a real FUSE mount,
 * skipped where FUSE cannot be mounted.
 */
#include "agent/funcs/df.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "testing/hung_fuse.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::funcs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using sys::StatfsResult;

// (metric, tags, value) of each point, in order.
using Row = std::tuple<std::string, std::string, double>;
// The gauge check is a non-fatal expectation, so the row comparison still runs when it fails.
std::vector<Row> Rows(const MetricList& points) {
  std::vector<Row> out;
  for (const auto& p : points) {
    EXPECT_EQ(p.metrictype(), "gauge");
    out.emplace_back(p.metric(), p.tags(), p.value());
  }
  return out;
}

// The nine points of a mount, or the first five when inodes is false.
std::vector<Row> MountRows(const std::string& tags, std::vector<double> v, bool inodes = true) {
  // Same order as DfMetrics emits a mount's points: four space points and the read-only flag, then
  // the four inode points.
  static const char* kNames[] = {
      "sys.host.disk.df.used",           "sys.host.disk.df.free",
      "sys.host.disk.df.used.percent",   "sys.host.disk.df.free.percent",
      "sys.host.disk.fs.ro",             "sys.host.disk.inodes.used",
      "sys.host.disk.inodes.free",       "sys.host.disk.inodes.used.percent",
      "sys.host.disk.inodes.free.percent"};
  std::vector<Row> out;
  // v must hold at least as many values as points taken: nine with inodes, five without.
  for (size_t i = 0; i < (inodes ? 9u : 5u); ++i) out.emplace_back(kNames[i], tags, v[i]);
  return out;
}

std::vector<Row> Concat(std::vector<std::vector<Row>> parts) {
  std::vector<Row> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Published gauge values: name -> "device|mount" -> value.
std::map<std::string, std::map<std::string, double>> Published(Registry& registry) {
  std::map<std::string, std::map<std::string, double>> out;
  for (const auto& family : registry.Prometheus().Collect()) {
    auto& values = out[family.name];
    for (const auto& m : family.metric) {
      std::string device, mount;
      // Any label other than "device" is taken as the mount, so each gauge is keyed like
      // "/dev/vda1|/".
      for (const auto& l : m.label) (l.name == "device" ? device : mount) = l.value;
      values[device + "|" + mount] = m.gauge.value;
    }
  }
  return out;
}

config::FileSysConfig DeviceWhitelist(std::vector<std::string> list) {
  config::FileSysConfig f;
  f.MountDevice.WhiteList = std::move(list);
  return f;
}

// Polls every 5 ms for up to 30 s, for state changed by the statfs worker thread; false means the
// deadline passed.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::string kValuesRoot = testing::SourcePath("tests/fixtures/df/values");

// statfs answers for the "values" fixture host; /mnt/gone has none (no such file).
testing::FakeStatfs ValuesStatfs() {
  testing::FakeStatfs fake;
  // For "/": used (1000-300)*4096 = 2867200, free counts Bavail, 250*4096 = 1024000, and used
  // percent is 700/(700+250) = 73.68, reported as 73.7; inodes used 100-75 = 25.
  fake.Set(kValuesRoot + "/",
           StatfsResult{.Blocks = 1000, .Bfree = 300, .Bavail = 250, .Frsize = 4096, .Files = 100, .Ffree = 75});
  // For "/full", Bavail is 0 while Bfree is 50: used 950*1024 = 972800, free 0, used percent
  // 950/950 = 100; inodes used 10, free 0.
  fake.Set(kValuesRoot + "/full",
           StatfsResult{.Blocks = 1000, .Bfree = 50, .Bavail = 0, .Frsize = 1024, .Files = 10, .Ffree = 0});
  // vfat: no inodes.
  fake.Set(kValuesRoot + "/mnt/flash", StatfsResult{.Blocks = 2000, .Bfree = 1000, .Bavail = 1000, .Frsize = 512});
  // A pseudo filesystem: no blocks.
  fake.Set(kValuesRoot + "/mnt/empty", StatfsResult{.Frsize = 4096, .Files = 10, .Ffree = 5});
  return fake;
}

TEST(DfMetricsTest, WorkedExamples) {
  testing::LogCapture capture;
  testing::FakeStatfs fake = ValuesStatfs();
  sys::BoundedStatfs statfs(fake.Fn(), 1000ms);
  Registry registry;
  DfGauges gauges(registry);
  // Rooted makes the collector read the fixture's proc/mounts and pass root-prefixed mount points
  // to statfs, which is why the fake is keyed by kValuesRoot plus the point.
  const MetricList points = DfMetrics(common::HostPaths::Rooted(kValuesRoot),
                                      DeviceWhitelist({"^/dev/"}), gauges, statfs);
  // For /mnt/flash: 1000 used and 1000 available blocks of 512 give 512000 each and 50 percent
  // each.
  EXPECT_THAT(Rows(points),
              ElementsAreArray(Concat({
                  MountRows("device=/dev/vda1,mount=/",
                            {2867200, 1024000, 73.7, 26.3, 0, 25, 75, 25, 75}),
                  // Full although 50 blocks are left for the superuser.
                  MountRows("device=/dev/vdb1,mount=/full", {972800, 0, 100, 0, 0, 10, 0, 100, 0}),
                  // No inodes: five points; read-only.
                  MountRows("device=/dev/vdc1,mount=/mnt/flash", {512000, 512000, 50, 50, 1}, false),
                  // /mnt/gone fails, /mnt/empty has no blocks: nothing for them.
              })));
  const std::string log = capture.Text();
  // Only /mnt/gone logs; /mnt/empty, with no blocks, is dropped silently.
  EXPECT_EQ(capture.Count("[ERROR]"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("[ERROR][funcs][DfMetrics] collect disk capacity failed: "
                             "no such file or directory /dev/vdd1 /mnt/gone\n"));
  EXPECT_EQ(capture.Count("[WARN]"), 0u) << log;

  // The gauges, unrounded, only for the mounts with inodes.
  auto published = Published(registry);
  // Gauges keep the exact ratio 700*100/950 = 73.684..., not the rounded 73.7 of the point.
  const std::map<std::string, std::map<std::string, double>> want = {
      {"sys_host_disk_df_free", {{"/dev/vda1|/", 1024000}, {"/dev/vdb1|/full", 0}}},
      {"sys_host_disk_df_used", {{"/dev/vda1|/", 2867200}, {"/dev/vdb1|/full", 972800}}},
      {"sys_host_disk_df_free_percent", {{"/dev/vda1|/", 100 - 700.0 * 100 / 950}, {"/dev/vdb1|/full", 0}}},
      {"sys_host_disk_df_used_percent", {{"/dev/vda1|/", 700.0 * 100 / 950}, {"/dev/vdb1|/full", 100}}},
      {"sys_host_disk_inodes_free", {{"/dev/vda1|/", 75}, {"/dev/vdb1|/full", 0}}},
      {"sys_host_disk_inodes_used", {{"/dev/vda1|/", 25}, {"/dev/vdb1|/full", 10}}},
      {"sys_host_disk_inodes_free_percent", {{"/dev/vda1|/", 75}, {"/dev/vdb1|/full", 0}}},
      {"sys_host_disk_inodes_used_percent", {{"/dev/vda1|/", 25}, {"/dev/vdb1|/full", 100}}},
  };
  EXPECT_EQ(published, want);
}

TEST(DfMetricsTest, FiltersDecideWhatIsMeasured) {
  testing::LogCapture capture;
  testing::FakeStatfs fake = ValuesStatfs();
  sys::BoundedStatfs statfs(fake.Fn(), 1000ms);
  Registry registry;
  DfGauges gauges(registry);
  const auto paths = common::HostPaths::Rooted(kValuesRoot);
  // No white list: nothing, and statfs is never called.
  EXPECT_THAT(DfMetrics(paths, config::FileSysConfig{}, gauges, statfs), IsEmpty());
  // A zero call count shows filtering happens before statfs.
  EXPECT_EQ(fake.Calls(kValuesRoot + "/"), 0);
  // The mount point black list matches anywhere: "l" removes /full and /mnt/flash.
  config::FileSysConfig f = DeviceWhitelist({"^/dev/vd[abc]"});
  // The white list already leaves out /dev/vdd1; the black list then leaves only "/", so one mount
  // gives nine points.
  f.MountPoint.Blacklist = {"l"};
  EXPECT_EQ(DfMetrics(paths, f, gauges, statfs).size(), 9u);
}

TEST(DfMetricsTest, GaugesKeepTheirLastValueAfterTheMountIsGone) {
  testing::TempDir host;
  testing::WriteFile(host.Sub("proc/mounts"), "/dev/sdb1 /data ext4 rw 0 0\n");
  testing::FakeStatfs fake;
  // Ten 1-byte blocks, and 4 inodes with 1 free, so inodes used is 3.
  fake.Set(host.path() + "/data", StatfsResult{.Blocks = 10, .Bfree = 5, .Bavail = 5, .Frsize = 1, .Files = 4, .Ffree = 1});
  sys::BoundedStatfs statfs(fake.Fn(), 1000ms);
  Registry registry;
  DfGauges gauges(registry);
  const auto paths = common::HostPaths::Rooted(host.path());
  EXPECT_EQ(DfMetrics(paths, DeviceWhitelist({"."}), gauges, statfs).size(), 9u);
  // An empty mount table empties the next collection, yet the gauge keeps the 3 set earlier.
  testing::WriteFile(host.Sub("proc/mounts"), "");
  EXPECT_THAT(DfMetrics(paths, DeviceWhitelist({"."}), gauges, statfs), IsEmpty());
  EXPECT_EQ(Published(registry)["sys_host_disk_inodes_used"]["/dev/sdb1|/data"], 3.0);
}

TEST(DfMetricsTest, UnreadableMountTable) {
  testing::LogCapture capture;
  testing::TempDir host;
  testing::FakeStatfs fake;
  sys::BoundedStatfs statfs(fake.Fn(), 1000ms);
  Registry registry;
  DfGauges gauges(registry);
  // The temporary host has no proc/mounts, and the error names its full path under the root.
  EXPECT_THAT(DfMetrics(common::HostPaths::Rooted(host.path()), DeviceWhitelist({"."}), gauges, statfs),
              IsEmpty());
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][DfMetrics] get disk mount point failed: open " +
                                        host.Sub("proc/mounts") + ": no such file or directory\n"));
}

TEST(DfCollectorTest, OneCollectorAndItsGaugesFromStartUp) {
  testing::LogCapture capture;
  common::FakeClock clock;
  Registry registry;
  config::GlobalConfig cfg;
  cfg.Collector.FileSys = DeviceWhitelist({"^/dev/"});
  const CollectorEnv env{common::HostPaths::Rooted(kValuesRoot), clock, registry,
                         std::make_shared<const config::GlobalConfig>(cfg)};
  {
    // Scoped, so the first set is destroyed before the second registers its gauges on the same
    // registry.
    CollectorSet set = DfCollector(env);
    ASSERT_EQ(set.Collectors.size(), 1u);
    EXPECT_EQ(set.Collectors[0].Name, "agent/funcs.DfMetrics");
    EXPECT_TRUE(set.Samplers.empty());
  }
  // The collector reads the filters of the configuration it was built from and sets the
  // gauges of the registry it was given.
  testing::FakeStatfs fake = ValuesStatfs();
  CollectorSet set = DfCollector(env, {.statfs = fake.Fn(), .statfs_timeout = 1000ms});
  auto points = set.Collectors[0].Fn();
  ASSERT_TRUE(points.has_value());
  // 23 = nine points each for "/" and "/full", plus five for "/mnt/flash".
  EXPECT_EQ(points->size(), 23u);
  std::map<std::string, std::string> help;
  for (const auto& family : registry.Prometheus().Collect()) help[family.name] = family.help;
  EXPECT_EQ(help, (std::map<std::string, std::string>{
                      {"sys_host_disk_df_free", "node disk df free"},
                      {"sys_host_disk_df_used", "node disk df used"},
                      {"sys_host_disk_df_free_percent", "node disk df free percent"},
                      {"sys_host_disk_df_used_percent", "node disk df used percent"},
                      {"sys_host_disk_inodes_free", "node disk inodes free"},
                      {"sys_host_disk_inodes_used", "node disk inodes used"},
                      {"sys_host_disk_inodes_free_percent", "node disk inodes free percent"},
                      {"sys_host_disk_inodes_used_percent", "node disk inodes used percent"}}));
}

// A mount whose statfs never returns costs one time-out: the other mounts are reported in
// the same cycle and every later one, it is not called again while its call hangs, and it
// is measured again once the call has come back.
TEST(DfMetricsTest, AHangingMountIsSkippedUntilItsCallReturns) {
  testing::LogCapture capture;
  testing::TempDir host;
  testing::WriteFile(host.Sub("proc/mounts"),
                     "/dev/vda1 / ext4 rw 0 0\nnas:/export /mnt/nas nfs4 rw 0 0\n/dev/vdb1 /data ext4 rw 0 0\n");
  const StatfsResult r{.Blocks = 10, .Bfree = 5, .Bavail = 5, .Frsize = 1, .Files = 4, .Ffree = 1};
  const std::string nas = host.path() + "/mnt/nas";
  testing::FakeStatfs fake;
  fake.Set(host.path() + "/", r);
  fake.Set(host.path() + "/data", r);
  fake.Set(nas, r);
  // The nas call blocks until Release, so the first collection waits out the 1 s time-out while
  // "/" and "/data" are still reported.
  fake.Hang(nas);
  sys::BoundedStatfs statfs(fake.Fn(), 1000ms);
  Registry registry;
  DfGauges gauges(registry);
  const auto paths = common::HostPaths::Rooted(host.path());
  const auto filters = DeviceWhitelist({"^/dev/", "^nas:"});
  auto tags = [](const MetricList& points) {
    std::vector<std::string> out;
    for (const auto& p : points) {
      if (p.metric() == "sys.host.disk.df.used") out.push_back(p.tags());
    }
    return out;
  };
  const std::vector<std::string> live = {"device=/dev/vda1,mount=/", "device=/dev/vdb1,mount=/data"};

  EXPECT_EQ(tags(DfMetrics(paths, filters, gauges, statfs)), live);
  // Waits until the blocked call is inside the fake; the worker count taken then must not grow, so
  // later collections start no worker for the hung mount.
  ASSERT_TRUE(fake.WaitForWaiting(1));
  const int workers = statfs.WorkersStartedForTest();
  // The second and third collections skip nas without calling statfs, and each logs the "not
  // called" ERROR, hence the count of 2 below.
  EXPECT_EQ(tags(DfMetrics(paths, filters, gauges, statfs)), live);
  EXPECT_EQ(tags(DfMetrics(paths, filters, gauges, statfs)), live);
  EXPECT_EQ(fake.Calls(nas), 1);
  EXPECT_EQ(statfs.WorkersStartedForTest(), workers);

  fake.Release();
  // After the pending call returns, BoundedStatfs stops counting it as hanging and the next
  // collection calls statfs on nas again; nas then appears in mount-table order.
  ASSERT_TRUE(Eventually([&] { return statfs.HangingForTest() == 0; }));
  EXPECT_EQ(tags(DfMetrics(paths, filters, gauges, statfs)),
            (std::vector<std::string>{live[0], "device=nas:/export,mount=/mnt/nas", live[1]}));
  EXPECT_EQ(fake.Calls(nas), 2);

  EXPECT_EQ(capture.Count("[WARN][funcs][DfMetrics] statfs of /mnt/nas has not returned after 1s; "
                          "skipping it until it does\n"),
            1u);
  EXPECT_EQ(capture.Count("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs has not "
                          "returned after 1s nas:/export /mnt/nas\n"),
            1u);
  EXPECT_EQ(capture.Count("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs not called: "
                          "an earlier call has not returned yet nas:/export /mnt/nas\n"),
            2u);
  EXPECT_EQ(capture.Count("[INFO][funcs][DfMetrics] statfs of /mnt/nas has returned; measuring it again\n"),
            1u);
  // Three ERROR lines in all: one time-out and two skipped calls.
  EXPECT_EQ(capture.Count("[ERROR]"), 3u);
}

// The same with a mount that really hangs in the kernel: a FUSE mount nobody serves.
TEST(DfMetricsTest, ARealHungFuseMount) {
  testing::TempDir dir;
  testing::HungFuse fuse(dir.path());
  if (!fuse.error().empty()) GTEST_SKIP() << "cannot mount FUSE here: " << fuse.error();
  testing::LogCapture capture;
  common::HostPaths paths;
  paths.root = fuse.Root();
  paths.proc = fuse.ProcDir();
  // The real sys::Statfs, so the hang is a kernel call that ends only when the FUSE connection is
  // released.
  sys::BoundedStatfs statfs(sys::Statfs, 1000ms);
  Registry registry;
  DfGauges gauges(registry);
  const auto filters = DeviceWhitelist({"^vexolt-"});
  auto mounts = [](const MetricList& points) {
    std::vector<std::string> out;
    for (const auto& p : points) {
      if (p.metric() == "sys.host.disk.df.used") out.push_back(p.tags());
    }
    return out;
  };
  const std::vector<std::string> live = {"device=vexolt-live,mount=" + dir.path() + "/before",
                                         "device=vexolt-live,mount=" + dir.path() + "/after"};

  EXPECT_EQ(mounts(DfMetrics(paths, filters, gauges, statfs)), live);
  EXPECT_EQ(mounts(DfMetrics(paths, filters, gauges, statfs)), live);
  EXPECT_EQ(statfs.HangingForTest(), 1u);
  // Release lets the blocked call return; the third collection calls statfs on the hung point
  // again and it fails at once.
  ASSERT_TRUE(fuse.Release());
  ASSERT_TRUE(Eventually([&] { return statfs.HangingForTest() == 0; }));
  // Served again: an aborted FUSE connection fails at once.
  EXPECT_EQ(mounts(DfMetrics(paths, filters, gauges, statfs)), live);

  const std::string hung = fuse.HungPoint();
  EXPECT_EQ(capture.Count("[WARN][funcs][DfMetrics] statfs of " + hung +
                          " has not returned after 1s; skipping it until it does\n"),
            1u);
  EXPECT_EQ(capture.Count("[INFO][funcs][DfMetrics] statfs of " + hung + " has returned; measuring it again\n"),
            1u);
  EXPECT_EQ(capture.Count("[ERROR][funcs][DfMetrics] collect disk capacity failed: transport endpoint is "
                          "not connected vexolt-hung " + hung + "\n"),
            1u);
  // One ERROR per collection: the time-out, the skipped call, then the connection failure.
  EXPECT_EQ(capture.Count("[ERROR]"), 3u);
}

}  // namespace
}  // namespace vexolt::funcs
