/*
 * Checks the load-average reader against a fixture host tree, a table of parse inputs with their
 * exact error messages, the forms ParseFloat accepts and rejects, and the error for a missing
 * file.
 */
#include "agent/toolkits/sys/loadavg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "agent/toolkits/sys/text.h"
#include "testing/temp_dir.h"

namespace vexolt::sys {
namespace {

using ::testing::HasSubstr;

TEST(LoadAvgTest, ReadsTheFixtureHost) {
  auto l = LoadAvg(common::HostPaths::Rooted(testing::SourcePath("tests/fixtures/load/typical")));
  ASSERT_TRUE(l.ok()) << l.status();
  EXPECT_EQ(*l, (Loadavg{0.52, 1.07, 2.35}));
}

TEST(LoadAvgTest, ParseCases) {
  struct Case {
    std::string text;
    std::string error;  // empty: Loadavg want
    Loadavg want;
  };
  // Tabs and newlines also separate fields, and only three are parsed, so the "4/5" in the third
  // row is never read.
  const Case cases[] = {
      {"  0.00 0.01 12.50\n", "", {0.0, 0.01, 12.5}},
      {"1 2 3", "", {1, 2, 3}},
      {"1\t2\n3 4/5 6\n", "", {1, 2, 3}},
      {"0.52 1.07\n", "loadavg has 2 fields, want at least 3", {}},
      {"", "loadavg has 0 fields, want at least 3", {}},
      // The first field that does not parse ends the read.
      {"0.52 abc 2,35 1/2 3\n", "strconv.ParseFloat: parsing \"abc\": invalid syntax", {}},
      {"1e999 1 1\n", "strconv.ParseFloat: parsing \"1e999\": value out of range", {}},
  };
  for (const Case& c : cases) {
    auto l = parseLoadAvg(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(l.ok()) << c.text << ": " << l.status();
      EXPECT_EQ(*l, c.want) << c.text;
    } else {
      ASSERT_FALSE(l.ok()) << c.text;
      EXPECT_EQ(l.status().message(), c.error) << c.text;
    }
  }
}

TEST(LoadAvgTest, ParseFloatForms) {
  EXPECT_EQ(*ParseFloat("+1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("-2"), -2.0);
  // The largest int64 is parsed as the nearest double, which equals the converted literal.
  EXPECT_EQ(*ParseFloat("9223372036854775807"), 9223372036854775807.0);
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  // " 1" is rejected because ParseFloat does not trim blanks; parseLoadAvg depends on SplitFields
  // to strip them.
  for (const char* bad : {"", "+", "+-1", "1.5x", " 1", "unlimited"}) {
    EXPECT_FALSE(ParseFloat(bad).ok()) << bad;
  }
}

TEST(LoadAvgTest, MissingFileIsAnError) {
  testing::TempDir dir;
  auto l = LoadAvg(common::HostPaths::Rooted(dir.path()));
  ASSERT_FALSE(l.ok());
  // The error names the full path under the rooted directory, so a caller can tell which file was
  // missing.
  EXPECT_THAT(std::string(l.status().message()), HasSubstr(dir.path() + "/proc/loadavg"));
}

}  // namespace
}  // namespace vexolt::sys
