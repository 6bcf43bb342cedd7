#include "agent/toolkits/sys/meminfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::sys {
namespace {

using ::testing::HasSubstr;

TEST(MemInfoTest, ReadsTheFixtureHosts) {
  struct Case {
    std::string scenario;
    Mem want;
  };
  const Case cases[] = {
      {"typical",
       {.Buffers = 200000, .Cached = 3000000, .MemTotal = 16384000, .MemFree = 1000000,
        .MemAvailable = 8388608, .SwapTotal = 2097152, .SwapUsed = 524288, .SwapFree = 1572864}},
      // An older kernel without MemAvailable, a host without swap.
      {"no-available",
       {.Buffers = 100000, .Cached = 400000, .MemTotal = 4000000, .MemFree = 500000}},
  };
  for (const Case& c : cases) {
    auto m = MemInfo(testing::FixtureHost("mem/" + c.scenario));
    ASSERT_TRUE(m.ok()) << c.scenario << ": " << m.status();
    EXPECT_EQ(*m, c.want) << c.scenario;
  }
}

TEST(MemInfoTest, MalformedLinesAreSkipped) {
  testing::LogCapture capture;
  auto text = readMemInfo(testing::FixtureHost("mem/malformed"));
  ASSERT_TRUE(text.ok()) << text.status();
  const Mem m = parseMemInfo(*text);
  EXPECT_EQ(m.MemTotal, 0u);      // two fields, no unit
  EXPECT_EQ(m.MemFree, 0u);       // not a number
  EXPECT_EQ(m.Buffers, 100u);     // tab and carriage return are white space
  EXPECT_EQ(m.MemAvailable, 0u);  // four fields
  EXPECT_EQ(m.SwapTotal, 0u);     // beyond 64 bits
  EXPECT_EQ(m.SwapFree, 50u);     // after a line of 10000 characters
  EXPECT_EQ(m.Cached, 200u);      // last line without a line end
  // SwapUsed is SwapTotal - SwapFree in unsigned arithmetic.
  EXPECT_EQ(m.SwapUsed, uint64_t{0} - 50u);
  // Skipped lines are not logged.
  EXPECT_EQ(capture.Text(), "");
}

TEST(MemInfoTest, EdgeTexts) {
  EXPECT_EQ(parseMemInfo(""), Mem{});
  EXPECT_EQ(parseMemInfo("MemAvailable: 0 kB\nMemFree: 7 kB\n"), (Mem{.MemFree = 7}));
  // Keys match whole, with their colon.
  EXPECT_EQ(parseMemInfo("MemTotal 5 kB\nmemtotal: 5 kB\nMemTotal:: 5 kB\n"), Mem{});
  // A later line of the same key wins; a sign is not a number.
  EXPECT_EQ(parseMemInfo("Cached: 1 kB\nCached: 2 kB\nBuffers: +3 kB\n"), (Mem{.Cached = 2}));
}

TEST(MemInfoTest, MissingFileIsAnError) {
  testing::TempDir dir;
  auto m = MemInfo(common::HostPaths::Rooted(dir.path()));
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(std::string(m.status().message()), HasSubstr(dir.path() + "/proc/meminfo"));
}

}  // namespace
}  // namespace vexolt::sys
