/*
 * Checks line picking on inline texts for both modes and for invalid modes. It then reads a
 * fixture tree and a missing file through getSysOpenFileStat.
 */
#include "agent/toolkits/sys/open_file_stat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vexolt::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Fields = std::vector<std::string>;

TEST(OpenFileStatTest, PicksTheLine) {
  struct Case {
    std::string text;
    int mode;
    std::string error;  // empty: want
    Fields want;
  };
  // In the limits cases, "alice" is another domain and extra spaces between fields are allowed.
  // The first matching line wins over the later 4096, and a non-numeric value such as "unlimited"
  // is returned as written. Modes 2 and -1 are both rejected.
  const Case cases[] = {
      {"1056\t0\t9223372036854775807\n", kFirstLine, "", {"1056", "0", "9223372036854775807"}},
      {"42", kFirstLine, "", {"42"}},
      {"\n5\n", kFirstLine, "", {}},  // an empty first line has no fields
      {"", kFirstLine, "bad mode", {}},
      {"# c\nalice hard nofile 10\n*  hard  nofile  65535\n* hard nofile 4096\n", kHardNofileAll, "",
       {"*", "hard", "nofile", "65535"}},
      {"* soft nofile 1024\n* hard nofile unlimited", kHardNofileAll, "",
       {"*", "hard", "nofile", "unlimited"}},
      // Commented, trailing comment, another domain, wrong item: no line counts.
      {"#* hard nofile 1\n* hard nofile 2 # c\n@g hard nofile 3\n* hard nproc 4\n* hard nofile\n",
       kHardNofileAll, "bad mode", {}},
      {"", kHardNofileAll, "bad mode", {}},
      {"1 2 3\n", 2, "bad mode", {}},
      {"1 2 3\n", -1, "bad mode", {}},
  };
  for (const Case& c : cases) {
    auto got = pickSysOpenFileLine(c.text, c.mode);
    // An empty expected error marks a case that must succeed with exactly the wanted fields.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.status();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.status().message(), c.error) << c.text;
    }
  }
}

TEST(OpenFileStatTest, ReadsFiles) {
  // The fixture mirrors the host paths, with one file for each mode.
  const std::string root = testing::SourcePath("tests/fixtures/openfiles/example");
  auto nr = getSysOpenFileStat(root + "/proc/sys/fs/file-nr", kFirstLine);
  ASSERT_TRUE(nr.ok()) << nr.status();
  EXPECT_THAT(*nr, ElementsAre("1056", "0", "9223372036854775807"));
  auto limits = getSysOpenFileStat(root + "/etc/security/limits.conf", kHardNofileAll);
  ASSERT_TRUE(limits.ok()) << limits.status();
  EXPECT_THAT(*limits, ElementsAre("*", "hard", "nofile", "65535"));

  // Open failure is reported by getSysOpenFileStat itself, with the path in the message, before
  // any mode check.
  testing::TempDir dir;
  auto missing = getSysOpenFileStat(dir.Sub("file-nr"), kFirstLine);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()),
              HasSubstr("open " + dir.Sub("file-nr") + ": no such file or directory"));
}

}  // namespace
}  // namespace vexolt::sys
