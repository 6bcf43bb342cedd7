#include "agent/toolkits/sys/proc_stat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::sys {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::LogCapture;

TEST(ProcStatTest, ParsesFourCpuHost) {
  auto text = readProcStat(testing::FixtureHost("cpu/four-cpus"));
  ASSERT_TRUE(text.ok()) << text.status();
  const ProcStat ps = parseProcStat(*text);

  ASSERT_EQ(ps.Cpus.size(), 5u);
  const std::vector<std::string> names{"cpu", "cpu0", "cpu1", "cpu2", "cpu3"};
  size_t i = 0;
  for (const auto& [name, row] : ps.Cpus) EXPECT_EQ(name, names[i++]);
  EXPECT_EQ(ps.Cpus.at("cpu"), (CpuUsage{10000, 100, 5000, 80000, 400, 0, 200, 0, 0, 95700}));
  EXPECT_EQ(ps.Cpus.at("cpu3"), (CpuUsage{2500, 25, 1250, 20000, 100, 0, 50, 0, 0, 23925}));
  EXPECT_EQ(ps.Ctxt, 9876543u);
  EXPECT_EQ(ps.Processes, 43210u);
  EXPECT_EQ(ps.ProcsRunning, 3u);
  EXPECT_EQ(ps.ProcsBlocked, 1u);
}

TEST(ProcStatTest, MalformedInputIsSkippedFieldByField) {
  LogCapture capture;
  auto text = readProcStat(testing::FixtureHost("cpu/malformed"));
  ASSERT_TRUE(text.ok()) << text.status();
  const ProcStat ps = parseProcStat(*text);
  const std::string logged = capture.Text();

  // A tenth number counts in Total only.
  EXPECT_EQ(ps.Cpus.at("cpu"), (CpuUsage{100, 0, 50, 800, 10, 0, 5, 0, 0, 972}));
  // The later line of a row replaces the earlier one (whose bad field was still logged).
  EXPECT_EQ(ps.Cpus.at("cpu0"), (CpuUsage{20, 0, 5, 80, 1, 0, 0, 0, 0, 106}));
  EXPECT_THAT(logged,
              HasSubstr("[WARN][funcs][parseCpuFields] strconv.ParseUint failed: parsing \"x\": "
                        "invalid syntax\n"));
  // A line with the name only is skipped; leading blanks and tabs separate fields.
  EXPECT_FALSE(ps.Cpus.contains("cpu1"));
  EXPECT_EQ(ps.Cpus.at("cpu2"), (CpuUsage{1, 2, 3, 4, 5, 6, 7, 8, 9, 66}));
  // A number beyond 64 bits is skipped and sets nothing; the next field keeps its position.
  EXPECT_EQ(ps.Cpus.at("cpu3"), (CpuUsage{0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_THAT(logged, HasSubstr("[WARN][funcs][parseCpuFields] strconv.ParseUint failed: parsing "
                                "\"18446744073709551616\": value out of range\n"));
  // A carriage return before the line end is white space.
  EXPECT_EQ(ps.Cpus.at("cpu4"), (CpuUsage{1, 2, 0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(ps.Cpus.size(), 5u);

  EXPECT_EQ(ps.Ctxt, 0u);  // "abc"
  EXPECT_EQ(ps.Processes, 42u);
  EXPECT_EQ(ps.ProcsRunning, 0u);  // "-1"
  EXPECT_EQ(ps.ProcsBlocked, 18446744073709551615u);
  // Malformed single counters are not logged.
  EXPECT_THAT(logged, Not(HasSubstr("abc")));
}

TEST(ProcStatTest, EdgeTexts) {
  LogCapture capture;
  EXPECT_EQ(parseProcStat(""), ProcStat{});
  EXPECT_EQ(parseProcStat("\n\n  \n"), ProcStat{});
  // No final line end.
  EXPECT_EQ(parseProcStat("cpu 1 2 3").Cpus.at("cpu").Total, 6u);
  // Signs are not numbers.
  EXPECT_EQ(parseProcStat("cpu +1 2").Cpus.at("cpu"), (CpuUsage{0, 2, 0, 0, 0, 0, 0, 0, 0, 2}));
}

// A sample parsed into an older one ends equal to a fresh parse, whatever rows either has.
TEST(ProcStatTest, ParsingIntoAnOlderSampleEqualsAFreshParse) {
  const std::string two = "cpu 1 2 3 4\ncpu0 1 1 1 1\ncpu1 0 1 2 1\nctxt 7\nprocesses 9\n";
  const std::string three = "cpu 2 2 3 4\ncpu0 1 1 1 1\ncpu1 0 1 2 1\ncpu2 5 5 5 5\nctxt 8\n";
  const std::string one_offline = "cpu 2 2 3 4\ncpu0 1 1 1 1\nprocs_running 3\n";
  const std::string twice = "cpu 2 2 3 4\ncpu0 1 1 1 1\ncpu0 9 9 9 9\nprocs_blocked 1\n";
  const std::string cases[][2] = {
      {two, two}, {two, three}, {three, two}, {three, one_offline}, {three, twice},
      {twice, three}, {two, ""}, {"", three}, {"cpu0 x 1\n", two},
  };
  for (const auto& [older, text] : cases) {
    ProcStat ps = parseProcStat(older);
    parseProcStatInto(text, ps);
    EXPECT_EQ(ps, parseProcStat(text)) << "after:\n" << older << "parsing:\n" << text;
  }
}

TEST(ProcStatTest, MissingFileIsAnError) {
  testing::TempDir dir;
  auto text = readProcStat(common::HostPaths::Rooted(dir.path()));
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(std::string(text.status().message()), HasSubstr(dir.path() + "/proc/stat"));
}

}  // namespace
}  // namespace vexolt::sys
