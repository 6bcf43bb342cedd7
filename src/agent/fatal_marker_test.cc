/*
 * Checks the start marker from two sides: a fixed instant must format with its trimmed fraction,
 * zone and monotonic seconds, and two starts must leave exactly two marker lines in fatal.log.
 */
#include "agent/fatal_marker.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>

#include "testing/temp_dir.h"

namespace vexolt::agent {
namespace {

TEST(FatalMarkerTest, TimeTextHasFractionZoneAndMonotonicSeconds) {
  // TZ is pinned to UTC so that the local-time text matches on any host; it is unset again at the
  // end of the test.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000) + nanoseconds(120000000)};
  // 120000000 ns prints as ".12" once trailing zeros are dropped, while the monotonic part always
  // keeps nine digits: 1500000001 ns becomes "m=+1.500000001".
  EXPECT_EQ(FormatStartTime(t, nanoseconds(1500000001)), "2023-11-14 22:13:20.12 +0000 UTC m=+1.500000001");
  // A whole second has no fraction at all.
  EXPECT_EQ(FormatStartTime(system_clock::time_point{seconds(1700000000)}, nanoseconds(0)),
            "2023-11-14 22:13:20 +0000 UTC m=+0.000000000");
  unsetenv("TZ");
  tzset();
}

TEST(FatalMarkerTest, AppendsOneLinePerStart) {
  testing::TempDir dir;
  WriteStartMarker(dir.path());
  WriteStartMarker(dir.path());
  std::string content = testing::ReadFile(dir.Sub("fatal.log"));
  // The line pattern must match exactly twice, so a second start has to append rather than
  // overwrite.
  EXPECT_TRUE(RE2::FullMatch(content,
                             R"((agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S* m=\+\d+\.\d{9}\n){2})"))
      << content;
}

}  // namespace
}  // namespace vexolt::agent
