#include "agent/funcs/open_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::funcs {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(OpenFileNumTest, FixtureHosts) {
  struct Case {
    std::string scenario;
    std::vector<std::pair<std::string, double>> want;  // empty: no points
    std::string logged;
  };
  const Case cases[] = {
      // 1056 handles, file-max 2^63-1, hard limit 65535 for all users: max 65535 and
      // 1056/65535 = 0.016.. carried as 0.0.
      {"example",
       {{"sys.host.open.file.used", 1056},
        {"sys.host.open.file.used.percent", 0.0},
        {"sys.host.open.file.max", 65535}},
       ""},
      // The kernel's limit is the smaller one: 500 of 1000.
      {"low-global",
       {{"sys.host.open.file.used", 500},
        {"sys.host.open.file.used.percent", 0.5},
        {"sys.host.open.file.max", 1000}},
       ""},
      // Only commented, trailing-comment and per-group/user lines.
      {"commented", {},
       "[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: bad mode\n"},
      // The first picked line says unlimited (a later numeric one does not count).
      {"unlimited", {},
       "[ERROR][funcs][OpenFileNum] open file max local ParseFloat error: strconv.ParseFloat: "
       "parsing \"unlimited\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    const MetricList points = OpenFileNum(common::HostPaths::Rooted(
        testing::SourcePath("tests/fixtures/openfiles/" + c.scenario)));
    EXPECT_THAT(testing::UntaggedValues(points), ElementsAreArray(c.want)) << c.scenario;
    const std::string logged = capture.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "") << c.scenario;
    } else {
      EXPECT_THAT(logged, HasSubstr(c.logged)) << c.scenario;
      EXPECT_EQ(capture.Count("[ERROR]"), 1u) << c.scenario;
    }
  }
}

// Each step that fails logs its line and stops: the later files are not read.
TEST(OpenFileNumTest, FirstFailureEndsTheRun) {
  struct Case {
    const char* file_nr;  // nullptr: missing
    const char* file_max;
    std::string logged;
  };
  const Case cases[] = {
      {nullptr, "x", "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "},
      {"", "x", "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode\n"},
      {"\n1\n", "x", "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: empty line\n"},
      {"abc 0 1\n", "x",
       "[funcs][OpenFileNum] open file used ParseFloat error: strconv.ParseFloat: parsing \"abc\": "
       "invalid syntax\n"},
      {"1 0 1\n", nullptr, "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: open "},
      {"1 0 1\n", "x\n",
       "[funcs][OpenFileNum] open file max global ParseFloat error: strconv.ParseFloat: parsing "
       "\"x\": invalid syntax\n"},
      // limits.conf is missing in every case.
      {"1 0 1\n", "10\n", "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: open "},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    testing::TempDir host;
    if (c.file_nr != nullptr) testing::WriteFile(host.Sub("proc/sys/fs/file-nr"), c.file_nr);
    if (c.file_max != nullptr) testing::WriteFile(host.Sub("proc/sys/fs/file-max"), c.file_max);
    EXPECT_TRUE(OpenFileNum(common::HostPaths::Rooted(host.path())).empty()) << c.logged;
    EXPECT_THAT(capture.Text(), HasSubstr("[ERROR]" + c.logged));
    EXPECT_EQ(capture.Count("[ERROR]"), 1u) << c.logged;
  }
}

}  // namespace
}  // namespace vexolt::funcs
