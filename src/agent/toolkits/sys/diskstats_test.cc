/*
 * Exercises the diskstats reader through release strings, in-memory text and fixture trees used as
 * the host root under tests/fixtures/diskstats. The cases cover the release-to-layout table and
 * the exact error line it logs, the three line layouts parsing to the same counters, and lines
 * rejected under a mismatched release. They also cover skipped short and never-read lines, errors
 * that discard a whole read, a missing file, and one timestamp per read. LogCapture counts the log
 * lines written during each case.
 */
#include "agent/toolkits/sys/diskstats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Prefix of the line CheckKernelRelease logs; tests append the release and a newline so only exact
// lines are counted.
constexpr char kInvalid[] = "[sys][CheckKernelRelease] InValid kernel version: ";

// Each scenario directory stands in as the host root, so HostPaths::Proc finds its diskstats file
// inside the fixture.
std::string FixtureRoot(const std::string& scenario) {
  return testing::SourcePath("tests/fixtures/diskstats/" + scenario);
}

std::vector<std::string> Devices(const std::vector<DiskStats>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Device);
  return out;
}

TEST(DiskStatsTest, KernelReleaseLayouts) {
  struct Case {
    std::string release;
    size_t size;
    bool ok;
  };
  // Cases sit on both sides of each boundary (4.17/4.18, 5.4/5.5). Releases without a parsable
  // major.minor ("6", "", "x.10", "5.y", "5.10rc1.0") fail at any size. A readable release paired
  // with the wrong size also fails.
  const Case cases[] = {
      {"4.9.337-1.el7.aarch64", 14, true},
      {"4.9", 18, false},
      {"4.17.0", 14, true},
      {"4.18.0-80.el8", 18, true},
      {"4.19.90-2102.2.0.aarch64", 18, true},
      {"5.4.0", 18, true},
      {"5.5.0", 20, true},
      {"5.10.0-60.18.0.50.oe2203.aarch64", 20, true},
      {"5.10.0", 18, false},
      {"3.10.0-1160.el7", 14, true},
      {"6.18.44", 20, true},
      {"6", 20, false},
      {"", 14, false},
      {"x.10", 20, false},
      {"5.y", 20, false},
      {"5.10rc1.0", 20, false},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each failing case must log its own line exactly once and each
    // passing case none.
    testing::LogCapture logs;
    EXPECT_EQ(CheckKernelRelease(c.release, c.size), c.ok) << c.release << " " << c.size;
    EXPECT_EQ(logs.Count(std::string(kInvalid) + c.release + "\n"), c.ok ? 0u : 1u) << c.release;
  }
}

// Each layout with its own release: loop devices never read from are left out, the rest
// parse to the same counters whatever the number of trailing fields.
TEST(DiskStatsTest, ReadsEveryLayoutOfItsRelease) {
  struct Case {
    std::string scenario, release;
    std::vector<std::string> devices;
  };
  const Case cases[] = {
      {"kernel-4.9", "4.9.337", {"sda", "sda1", "vdb", "vdb2"}},
      {"kernel-4.19", "4.19.90-2102.2.0.aarch64", {"sda", "vdb"}},
      {"kernel-5.10", "5.10.0-60.aarch64", {"sda", "nvme0n1"}},
  };
  // One clock serves all cases; the test checks only devices and counters, not times.
  common::FakeClock clock;
  for (const Case& c : cases) {
    testing::LogCapture logs;
    auto ds = ListDiskStats(common::HostPaths::Rooted(FixtureRoot(c.scenario)), clock, c.release);
    ASSERT_TRUE(ds.ok()) << ds.status();
    EXPECT_EQ(Devices(*ds), c.devices) << c.scenario;
    EXPECT_EQ(logs.Count(kInvalid), 0u);
    // sda is first in every fixture and has the same counters in all three layouts, showing
    // trailing fields do not shift anything. Major stays 0 because the parser never fills it.
    const DiskStats& sda = ds->front();
    EXPECT_EQ(sda.Major, 0);
    EXPECT_EQ(sda.Minor, 0);
    EXPECT_EQ(sda.ReadRequests, 1200u);
    EXPECT_EQ(sda.ReadMerged, 30u);
    EXPECT_EQ(sda.ReadSectors, 96000u);
    EXPECT_EQ(sda.MsecRead, 800u);
    EXPECT_EQ(sda.WriteRequests, 600u);
    EXPECT_EQ(sda.WriteMerged, 40u);
    EXPECT_EQ(sda.WriteSectors, 48000u);
    EXPECT_EQ(sda.MsecWrite, 900u);
    EXPECT_EQ(sda.IosInProgress, 0u);
    EXPECT_EQ(sda.MsecTotal, 1500u);
    EXPECT_EQ(sda.MsecWeightedTotal, 1700u);
  }
}

TEST(DiskStatsTest, LayoutOfAnotherReleaseIsRejectedPerLine) {
  testing::LogCapture logs;
  common::FakeClock clock;
  // The 4.19 fixture's lines have 18 fields, but 5.10 expects 20. Every line past the never-read
  // check is rejected and logged, and the result is still OK, only empty.
  auto ds = ListDiskStats(common::HostPaths::Rooted(FixtureRoot("kernel-4.19")), clock, "5.10.0");
  ASSERT_TRUE(ds.ok()) << ds.status();
  EXPECT_TRUE(ds->empty());
  // sda and vdb; loop0 was never read from and is skipped before the check.
  EXPECT_EQ(logs.Count(std::string(kInvalid) + "5.10.0\n"), 2u);
}

TEST(DiskStatsTest, SkipsShortLinesAndDevicesNeverRead) {
  // The blank line and the lines of two and three fields fall below four fields, and ram0 has
  // reads completed "0". Only sdb and sdc remain, and the last line is parsed even without a line
  // end.
  const std::string text =
      "\n"
      "   8 0\n"
      "   8 0 sdz\n"
      "   1 0 ram0 0 0 0 0 0 0 0 0 0 0 0\n"
      "   8 16 sdb 00 1 2 3 4 5 6 7 8 9 10\n"  // "00" is not exactly "0"
      "   8 32 sdc 5 1 2 3 4 5 6 7 8 9 10";    // no line end
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(42));
  auto ds = parseDiskStats(text, "4.9", ts);
  ASSERT_TRUE(ds.ok()) << ds.status();
  EXPECT_EQ(Devices(*ds), (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_EQ((*ds)[0].Minor, 16);
  // sdb was kept although its reads completed "00" parses to 0.
  EXPECT_EQ((*ds)[0].ReadRequests, 0u);
  EXPECT_EQ((*ds)[1].MsecWeightedTotal, 10u);
  EXPECT_EQ((*ds)[1].TS, ts);
}

TEST(DiskStatsTest, NumberThatDoesNotParseEndsTheRead) {
  struct Case {
    std::string line, error;
  };
  const Case cases[] = {
      {"8 x sda 1 2 3 4 5 6 7 8 9 10 11", "parsing \"x\": invalid syntax"},
      {"8 0 sda 1 2 3 4 5 6 7 8 9 10 -11", "parsing \"-11\": invalid syntax"},
      {"8 0 sda 1 2 3 4 5 6 7 8 9 10 18446744073709551616",
       "parsing \"18446744073709551616\": value out of range"},
      {"8 4294967296 sda 1 2 3 4 5 6 7 8 9 10 11", "parsing \"4294967296\": value out of range"},
  };
  for (const Case& c : cases) {
    // A good line precedes each bad one, yet the error discards that sample too, since no partial
    // result is returned.
    auto ds = parseDiskStats("8 0 sdq 1 2 3 4 5 6 7 8 9 10 11\n" + c.line + "\n", "4.9", {});
    ASSERT_FALSE(ds.ok()) << c.line;
    EXPECT_EQ(ds.status().message(), c.error);
  }
  common::FakeClock clock;
  // The bad-number fixture holds the field "x7", whose error must reach the caller of
  // ListDiskStats unchanged.
  auto ds = ListDiskStats(common::HostPaths::Rooted(FixtureRoot("bad-number")), clock, "4.9");
  ASSERT_FALSE(ds.ok());
  EXPECT_EQ(ds.status().message(), "parsing \"x7\": invalid syntax");
}

TEST(DiskStatsTest, MissingFile) {
  testing::TempDir dir;
  common::FakeClock clock;
  const auto paths = common::HostPaths::Rooted(dir.path());
  // The empty temporary root has no diskstats file under its proc path, so the not-found message
  // is expected.
  auto ds = ListDiskStats(paths, clock, "5.10");
  ASSERT_FALSE(ds.ok());
  EXPECT_EQ(ds.status().message(), paths.Proc("diskstats") + " not exists");
}

TEST(DiskStatsTest, OneTimeForTheWholeRead) {
  common::FakeClock clock;
  // Advancing first moves the clock off its starting value, so the check tests the reading taken
  // at the start of the read, not a default time.
  clock.Advance(std::chrono::milliseconds(250));
  const auto want = clock.Now();
  auto ds = ListDiskStats(common::HostPaths::Rooted(FixtureRoot("kernel-4.9")), clock, "4.9");
  ASSERT_TRUE(ds.ok());
  ASSERT_EQ(ds->size(), 4u);
  for (const auto& d : *ds) EXPECT_EQ(d.TS, want) << d.Device;
}

}  // namespace
}  // namespace vexolt::sys
