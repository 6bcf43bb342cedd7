/*
 * Tests of disk-usage arithmetic and of BoundedStatfs, which runs statfs calls on worker threads
 * under a time limit. ComputeDeviceUsage gets table-driven worked cases, and BuildDeviceUsage is
 * run against both a fake and the real Statfs. The BoundedStatfs tests use a fake whose paths can
 * be set to hang until Release. They check that a hanging path times out once, is then reported as
 * hanging without being called again, and leaves a fresh worker for other paths. Its label comes
 * back once through TakeReturned after it returns, and a real FUSE mount repeats this where one
 * can be mounted.
 */
#include "agent/toolkits/sys/statfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/hung_fuse.h"
#include "testing/temp_dir.h"

namespace vexolt::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Kind = BoundedStatfs::Kind;

// Polls cond every few milliseconds, at most 30 s.
bool Eventually(const std::function<bool()>& cond) {
  // A steady clock, so a change of the wall clock cannot shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    // cond is tested before the deadline on each turn, so a condition that holds at the last
    // moment still counts as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Case one traced: the byte figures are blocks times Frsize, so 1000*4096 = 4096000,
// (1000-300)*4096 = 2867200 and 250*4096 = 1024000. The percent divides the 700 used blocks by
// used plus Bavail, 700+250 = 950, so the 50 reserved blocks count nowhere. The inodes give 100-75
// = 25 used, which is 25 percent.
TEST(DeviceUsageTest, WorkedExamples) {
  struct Case {
    std::string name;
    StatfsResult st;
    std::string read_only;
    DeviceUsage want;
  };
  // Case two: 950 used blocks against 950+0 gives 100 percent. Case three: a zero divisor yields
  // 100 percent used rather than a division by zero. Case four: "x" reads as 0, and 0 of 0+4
  // blocks used gives 0 percent.
  const Case cases[] = {
      {"typical: the reserved blocks are left out of the percent",
       {.Blocks = 1000, .Bfree = 300, .Bavail = 250, .Frsize = 4096, .Files = 100, .Ffree = 75},
       "0",
       {"d", "/m", 4096000, 2867200, 1024000, 700.0 * 100 / 950, 100 - 700.0 * 100 / 950, 100, 25,
        75, 25, 75, 0}},
      {"full: 100 percent used although 50 blocks are free for the superuser",
       {.Blocks = 1000, .Bfree = 50, .Bavail = 0, .Frsize = 1024, .Files = 10, .Ffree = 0},
       "1",
       {"d", "/m", 1024000, 972800, 0, 100, 0, 10, 10, 0, 100, 0, 1}},
      {"no blocks, no inodes: both used percents 100",
       {.Frsize = 4096},
       "0",
       {"d", "/m", 0, 0, 0, 100, 0, 0, 0, 0, 100, 0, 0}},
      {"a flag that is no number reads 0",
       {.Blocks = 4, .Bfree = 4, .Bavail = 4, .Frsize = 1, .Files = 4, .Ffree = 4},
       "x",
       {"d", "/m", 4, 0, 4, 0, 100, 4, 0, 4, 0, 100, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeDeviceUsage("d", "/m", c.read_only, c.st), c.want) << c.name;
  }
}

// Only "/host/data" is known to the fake, so the call succeeds only if the mount point "/data" is
// joined under the root "/host"; BlocksAll is then 10 blocks times Frsize 2 = 20.
TEST(BuildDeviceUsageTest, MeasuresTheMountPointUnderTheHostRoot) {
  testing::FakeStatfs fake;
  fake.Set("/host/data", StatfsResult{.Blocks = 10, .Bfree = 5, .Bavail = 5, .Frsize = 2});
  const auto paths = common::HostPaths::Rooted("/host");
  auto u = BuildDeviceUsage("/dev/sdb", "/data", "1", paths, fake.Fn());
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_EQ(u->MountDevice, "/dev/sdb");
  EXPECT_EQ(u->MountPoint, "/data");
  EXPECT_EQ(u->BlocksAll, 20u);
  EXPECT_EQ(u->ReadOnly, 1);
  // The error of statfs comes back as it is.
  auto gone = BuildDeviceUsage("/dev/sdc", "/gone", "0", paths, fake.Fn());
  // "/host/gone" was never Set, and the fake's error reaches the caller unchanged.
  EXPECT_EQ(gone.status(), absl::NotFoundError("no such file or directory"));
}

// The temporary directory serves as host root with mount point "/", so the real statfs measures
// whatever file system holds that directory.
TEST(BuildDeviceUsageTest, RealStatfs) {
  testing::TempDir dir;
  auto u = BuildDeviceUsage("dev", "/", "0", common::HostPaths::Rooted(dir.path()));
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_GT(u->BlocksAll, 0u);
  EXPECT_GE(u->BlocksAll, u->BlocksUsed);
  auto gone = Statfs(dir.Sub("missing"));
  EXPECT_EQ(gone.status(), absl::NotFoundError("no such file or directory"));
}

TEST(BoundedStatfsTest, AHangingCallIsGivenUpAndNotRepeated) {
  const StatfsResult live{.Blocks = 1, .Frsize = 1};
  const StatfsResult back{.Blocks = 2, .Frsize = 1};
  testing::FakeStatfs fake;
  fake.Set("/a", live);
  fake.Set("/dead", back);
  fake.Hang("/dead");
  // A 1000 ms limit, which the timeout message below renders as "1s".
  BoundedStatfs b(fake.Fn(), 1000ms);

  EXPECT_EQ(b.Call("/a").result->Blocks, 1u);
  EXPECT_EQ(b.WorkersStartedForTest(), 1);
  auto timed_out = b.Call("/dead", "dead-label");
  EXPECT_EQ(timed_out.kind, Kind::kTimedOut);
  EXPECT_EQ(timed_out.result.status(), absl::DeadlineExceededError("statfs has not returned after 1s"));
  // Stops the test if the fake never reports the /dead call held, because the later counts depend
  // on it.
  ASSERT_TRUE(fake.WaitForWaiting(1));

  // A fresh worker serves the others; the dead path is not called again, and no further
  // thread is started.
  for (int i = 0; i < 3; ++i) {
    auto a = b.Call("/a");
    EXPECT_EQ(a.kind, Kind::kReturned);
    EXPECT_TRUE(a.result.ok()) << a.result.status();
    auto dead = b.Call("/dead", "dead-label");
    EXPECT_EQ(dead.kind, Kind::kHanging);
    EXPECT_FALSE(dead.result.ok());
  }
  // Only the first /dead call reached the fake, since kHanging answers are given without calling
  // it; /a counts 1 + 3 = 4.
  EXPECT_EQ(fake.Calls("/dead"), 1);
  EXPECT_EQ(fake.Calls("/a"), 4);
  // One worker stays stuck in /dead and one replacement served every later /a call.
  EXPECT_EQ(b.WorkersStartedForTest(), 2);
  EXPECT_EQ(b.HangingForTest(), 1u);
  EXPECT_TRUE(b.TakeReturned().empty());

  fake.Release();
  // After Release the stuck call returns on its own thread, so the test polls until BoundedStatfs
  // stops counting it as hanging.
  ASSERT_TRUE(Eventually([&] { return b.HangingForTest() == 0; }));
  EXPECT_THAT(b.TakeReturned(), ElementsAre("dead-label"));
  EXPECT_TRUE(b.TakeReturned().empty());
  // With the path no longer hanging, a call reaches the fake again (second call) and returns the
  // "back" result with 2 blocks.
  auto again = b.Call("/dead");
  EXPECT_EQ(again.kind, Kind::kReturned);
  EXPECT_EQ(again.result->Blocks, 2u);
  EXPECT_EQ(fake.Calls("/dead"), 2);
  EXPECT_EQ(b.WorkersStartedForTest(), 2);
}

TEST(BoundedStatfsTest, DestroyedWhileACallHangs) {
  testing::FakeStatfs fake;
  fake.Hang("/dead");
  {
    BoundedStatfs b(fake.Fn(), 200ms);
    EXPECT_EQ(b.Call("/live").kind, Kind::kReturned);  // an idle worker to join
    // 200 ms keeps the timeout short; the worker remains blocked in the fake when b goes out of
    // scope.
    EXPECT_EQ(b.Call("/dead").kind, Kind::kTimedOut);
    ASSERT_TRUE(fake.WaitForWaiting(1));
  }
  // The stuck worker outlives its owner and ends once its call returns.
  fake.Release();
  // The blocked worker finishes its call after its BoundedStatfs is gone, and the fake's waiting
  // count then falls to zero.
  EXPECT_TRUE(Eventually([&] { return fake.Waiting() == 0; }));
}

TEST(BoundedStatfsTest, ARealHungFuseMount) {
  testing::TempDir dir;
  testing::HungFuse fuse(dir.path());
  if (!fuse.error().empty()) GTEST_SKIP() << "cannot mount FUSE here: " << fuse.error();
  const std::string hung = fuse.Root() + fuse.HungPoint();
  const std::string live = fuse.Root() + dir.path() + "/before";
  // The real Statfs function, so the hang is a kernel statfs on a FUSE mount that does not answer.
  BoundedStatfs b(Statfs, 1000ms);

  auto first = b.Call(live);
  ASSERT_TRUE(first.result.ok()) << first.result.status();
  EXPECT_GT(first.result->Blocks, 0u);
  // The first call waits out the limit; the second is answered at once as hanging.
  EXPECT_EQ(b.Call(hung, "hung").kind, Kind::kTimedOut);
  EXPECT_EQ(b.Call(hung, "hung").kind, Kind::kHanging);
  EXPECT_TRUE(b.Call(live).result.ok());

  ASSERT_TRUE(fuse.Release());
  ASSERT_TRUE(Eventually([&] { return b.HangingForTest() == 0; }));
  EXPECT_THAT(b.TakeReturned(), ElementsAre("hung"));
  auto after = b.Call(hung);
  EXPECT_EQ(after.kind, Kind::kReturned);
  // Once released, the mount is disconnected, and statfs fails with ENOTCONN's message instead of
  // hanging.
  EXPECT_EQ(after.result.status().message(), "transport endpoint is not connected");
}

}  // namespace
}  // namespace vexolt::sys
