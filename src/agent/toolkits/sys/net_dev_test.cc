/*
 * Checks the net/dev parser, the speed reader, the percent formula and the combined NetIfs. The
 * inputs are a fixture host tree, inline texts and files written to a temporary directory. Names
 * reduces samples to interface names, so the filter cases compare only which interfaces survive
 * and in what order.
 */
#include "agent/toolkits/sys/net_dev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vexolt::sys {
namespace {

using ::testing::ElementsAreArray;

std::string FixtureRoot() { return testing::SourcePath("tests/fixtures/net/eth-host"); }

std::vector<std::string> Names(const std::vector<NetIf>& ifs) {
  std::vector<std::string> out;
  for (const auto& n : ifs) out.push_back(n.Iface);
  return out;
}

TEST(NetDevTest, PrefixFilter) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> sampled;
  };
  // ifb0 never carried a packet; bad0 has too few columns.
  const Case cases[] = {
      {{"eth", "bond"}, {"eth0", "eth1", "bond0"}},
      {{}, {"lo", "eth0", "eth1", "bond0", "docker0"}},
      {{"Eth"}, {}},
      {{"docker0", "lo"}, {"lo", "docker0"}},
      {{"ifb", "bad"}, {}},
  };
  const std::string text = testing::ReadFile(FixtureRoot() + "/proc/net/dev");
  // Without this check, an unreadable fixture would let the cases that expect no interfaces pass.
  ASSERT_FALSE(text.empty());
  for (const Case& c : cases) {
    EXPECT_THAT(Names(parseNetDev(text, c.prefixes)), ElementsAreArray(c.sampled))
        << ::testing::PrintToString(c.prefixes);
  }
}

TEST(NetDevTest, CountersInColumnOrder) {
  // x checks column order. The spaced name tests trimming, clamping, an unparsable counter and a
  // negative one. eth9 is dropped because both packet columns are 0 despite its byte counts, and
  // eth8 stays on one sent packet.
  const auto ifs = parseNetDev(
      "x: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
      " spaced name : 9223372036854775808 1 z 0 0 0 0 0 -5 0 0 0 0 0 0 0\n"
      "eth9:1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"  // no packet either way
      "eth8:1 0 0 0 0 0 0 0 1 1 0 0 0 0 0 0",   // one sent, no line end
      {});
  ASSERT_THAT(Names(ifs), ElementsAreArray({"x", "spaced name", "eth8"}));
  const NetIf& x = ifs[0];
  const int64_t got[] = {x.InBytes,     x.InPackages,    x.InErrors,       x.InDropped,
                         x.InFifoErrs,  x.InFrameErrs,   x.InCompressed,   x.InMulticast,
                         x.OutBytes,    x.OutPackages,   x.OutErrors,      x.OutDropped,
                         x.OutFifoErrs, x.OutCollisions, x.OutCarrierErrs, x.OutCompressed};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i + 1) << i;
  EXPECT_EQ(x.TotalBytes, 1 + 9);
  EXPECT_EQ(x.TotalPackages, 2 + 10);
  EXPECT_EQ(x.TotalErrors, 3 + 11);
  EXPECT_EQ(x.TotalDropped, 4 + 12);
  // parseNetDev never fills the percents; only NetIfs does.
  EXPECT_EQ(x.InPercent, 0);

  const NetIf& s = ifs[1];
  EXPECT_EQ(s.InBytes, std::numeric_limits<int64_t>::max());  // beyond the signed range
  EXPECT_EQ(s.InErrors, 0);                                   // does not parse
  EXPECT_EQ(s.OutBytes, -5);
  // The sum of the largest value and -5 stays in range, so no wrap-around is involved.
  EXPECT_EQ(s.TotalBytes, std::numeric_limits<int64_t>::max() - 5);
}

TEST(NetDevTest, LinkPercent) {
  struct Case {
    int64_t bytes;
    std::optional<int64_t> speed;
    double want;
  };
  const Case cases[] = {
      {6'000'000, 1000, 4.8},    // 48 000 000 bits of a 1 Gb/s second
      {125'000'000, 10000, 10},  // 1 Gb of 10 Gb/s
      {1000, std::nullopt, 0},   // no speed file
      {1000, 0, 0},              // no speed
      {1000, -1, 0},             // link down
      {1000, -100, 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(LinkPercent(c.bytes, c.speed), c.want) << c.bytes;
}

TEST(NetDevTest, NetIfsReadsSpeedsAndTime) {
  common::FakeClock clock;
  // The fixture tree serves both proc/net/dev and the sys speed files, and an empty prefix list
  // admits every interface with traffic.
  auto ifs = NetIfs(common::HostPaths::Rooted(FixtureRoot()), clock, {});
  ASSERT_TRUE(ifs.ok()) << ifs.status();
  ASSERT_THAT(Names(*ifs), ElementsAreArray({"lo", "eth0", "eth1", "bond0", "docker0"}));
  const NetIf& eth0 = (*ifs)[1];
  EXPECT_EQ(eth0.InBytes, 52139551);
  EXPECT_EQ(eth0.InPackages, 2460);
  EXPECT_EQ(eth0.InErrors, 1);
  EXPECT_EQ(eth0.InDropped, 2);
  EXPECT_EQ(eth0.InMulticast, 3);
  EXPECT_EQ(eth0.OutBytes, 163602);
  EXPECT_EQ(eth0.OutDropped, 4);
  // The divisor 1e9 bits means eth0's speed file reads 1000 Mb/s.
  EXPECT_DOUBLE_EQ(eth0.InPercent, 100.0 * 52139551 * 8 / 1e9);
  EXPECT_DOUBLE_EQ(eth0.OutPercent, 100.0 * 163602 * 8 / 1e9);
  EXPECT_DOUBLE_EQ((*ifs)[3].InPercent, 10);  // bond0 at 10 Gb/s
  for (size_t i : {0, 2, 4}) {                // lo: no file; eth1: -1; docker0: 0
    EXPECT_EQ((*ifs)[i].InPercent, 0) << (*ifs)[i].Iface;
    EXPECT_EQ((*ifs)[i].OutPercent, 0) << (*ifs)[i].Iface;
  }
  // Every sample must carry the fake clock's reading.
  for (const auto& n : *ifs) EXPECT_EQ(n.TS, clock.Now());

  testing::TempDir empty;
  // A root without the proc file makes the whole call fail with the read error rather than return
  // an empty list.
  auto missing = NetIfs(common::HostPaths::Rooted(empty.path()), clock, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + empty.path() + "/proc/net/dev: no such file or directory");
}

TEST(NetDevTest, SpeedFile) {
  testing::TempDir dir;
  const auto paths = common::HostPaths::Rooted(dir.path());
  // Surrounding spaces and the line end are trimmed before parsing; a word, an empty file and a
  // missing directory all give nullopt.
  testing::WriteFile(dir.Sub("sys/class/net/a/speed"), " 25000 \n");
  testing::WriteFile(dir.Sub("sys/class/net/b/speed"), "fast\n");
  testing::WriteFile(dir.Sub("sys/class/net/c/speed"), "");
  EXPECT_EQ(readLinkSpeed(paths, "a"), 25000);
  EXPECT_EQ(readLinkSpeed(paths, "b"), std::nullopt);
  EXPECT_EQ(readLinkSpeed(paths, "c"), std::nullopt);
  EXPECT_EQ(readLinkSpeed(paths, "d"), std::nullopt);
}

}  // namespace
}  // namespace vexolt::sys
