/*
 * Tests for the top reader. parseTopLines is checked against a captured top output and against
 * hand-built lines that probe each skip rule. Top runs end to end on a FakeRunner that answers
 * prepared command lines and records each command and time-out it sees, and postProcessName is
 * tested case by case. Log lines are captured and matched against the exact texts the code writes.
 */
#include "agent/toolkits/sys/top.h"

#include <absl/status/status.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_runner.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::sys {
namespace {

using testing::Failed;
using testing::Out;
using testing::TimedOut;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;



// Spelled out here, apart from kTopCommand, so that a change of the command text makes these tests
// fail.
const std::string kTop = "top -bn1|head -20";
const std::string kHeader =
    "top - 13:52:38 up  3:24,  0 user,  load average: 5.54, 3.71, 2.47\n"
    "\n"
    "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

// A process line of top with the given PID, user, %CPU, %MEM and command.
std::string Line(const std::string& pid, const std::string& user, const std::string& cpu,
                 const std::string& mem, const std::string& command) {
  // Twelve fields: PID, USER, PR, NI, VIRT, RES, SHR, S, %CPU, %MEM, TIME+ and COMMAND, matching
  // kHeader's columns.
  return pid + " " + user + "  20   0  66348  39320  17604 R  " + cpu + "  " + mem + "   0:00.26 " +
         command + "\n";
}

// Reduces the parsed lines to their PIDs, so the cases compare only which lines were picked and in
// what order.
std::vector<uint32_t> Pids(const std::vector<TopLine>& lines) {
  std::vector<uint32_t> out;
  for (const TopLine& l : lines) out.push_back(l.pid);
  return out;
}

TEST(TopTest, ParsesTheCapturedOutput) {
  const std::vector<TopLine> lines =
      parseTopLines(testing::ReadFile(testing::SourcePath("tests/fixtures/top/captured.txt")));
  EXPECT_THAT(lines, ElementsAre(TopLine{26700, "root", "31.8", "2.2", "cc1plus"},
                                 TopLine{27009, "root", "31.8", "1.0", "cc1plus"},
                                 TopLine{27045, "root", "27.3", "0.9", "cc1plus"},
                                 TopLine{27053, "root", "27.3", "0.5", "cc1plus"},
                                 TopLine{27080, "root", "22.7", "0.2", "cc1plus"}));
}

TEST(TopTest, PicksTheProcessLines) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<uint32_t> want;
  };
  // In the PID case, the first eight lines are rejected without counting, which leaves 4294967295
  // and 007 (read as 7).
  const Case cases[] = {
      {"top itself is skipped and the next one takes its place",
       kHeader + Line("9", "root", "9.0", "0.1", "top") + Line("1", "a", "5.0", "0.1", "a") +
           Line("2", "a", "4.0", "0.1", "b") + Line("3", "a", "3.0", "0.1", "c") +
           Line("4", "a", "2.0", "0.1", "d") + Line("5", "a", "1.0", "0.1", "e"),
       {1, 2, 3, 4, 5}},
      {"a line without COMMAND is skipped and does not count",
       kHeader + "7 root 20 0 1 1 1 S 50.0 0.1 0:00.01\n" + Line("1", "a", "5.0", "0.1", "a") +
           Line("2", "a", "4.0", "0.1", "b") + Line("3", "a", "3.0", "0.1", "c") +
           Line("4", "a", "2.0", "0.1", "d") + Line("5", "a", "1.0", "0.1", "e") +
           Line("6", "a", "0.0", "0.1", "f"),
       {1, 2, 3, 4, 5}},
      {"only a command named exactly top is skipped",
       kHeader + Line("1", "a", "1.0", "0.1", "topd") + Line("2", "a", "1.0", "0.1", "top+"), {1, 2}},
      {"a PID that is not a decimal number within 32 bits is skipped and does not count",
       kHeader + Line("12;rm", "a", "9.0", "0.1", "x") + Line("$(x)", "a", "9.0", "0.1", "x") +
           Line("`id`", "a", "9.0", "0.1", "x") + Line("-1", "a", "9.0", "0.1", "x") +
           Line("+5", "a", "9.0", "0.1", "x") + Line("1e3", "a", "9.0", "0.1", "x") +
           Line("4294967296", "a", "9.0", "0.1", "x") + Line("PID", "a", "9.0", "0.1", "x") +
           Line("4294967295", "a", "1.0", "0.1", "a") + Line("007", "a", "1.0", "0.1", "b"),
       {4294967295u, 7}},
      {"lines before the header are not process lines",
       Line("1", "a", "1.0", "0.1", "a") + kHeader + Line("2", "a", "1.0", "0.1", "b"), {2}},
      // Other tops: no records, no error.
      {"no header", "top: failed tty get\n" + Line("1", "a", "1.0", "0.1", "a"), {}},
      {"a header of other columns (its \"PPID USER\" matches) with short lines",
       "  PID  PPID USER     STAT   VSZ %VSZ CPU %CPU COMMAND\n"
       "    1     0 root     S     1000   0%   0   0% init\n",
       {}},
      {"header only", kHeader, {}},
      {"empty", "", {}},
      {"tabs and carriage returns are white space",
       kHeader + "3\troot 20 0 1 1 1 S 1.0 0.1 0:00.01 sshd\r\n", {3}},
  };
  // The case name is streamed into the failure message, so a failing row identifies itself.
  for (const Case& c : cases) {
    EXPECT_THAT(Pids(parseTopLines(c.text)), ElementsAreArray(c.want)) << c.name;
  }
}

// The worked cases of one reading: the busiest lines examined in order, a cut name
// completed or kept, a process gone before its listing, a number that does not parse, and
// only these command lines run (no text of top's output other than a checked PID reaches
// one).
TEST(TopTest, ReadsTheBusiestProcesses) {
  // Traced: 4242 is top itself, "12;rm" and "$(x)" are not PIDs, and 100 lacks COMMAND, so 101 to
  // 105 fill the five slots and 106 is never examined. 101 is completed by its look-up, 102's
  // look-up fails and keeps its cut name, and 103 counts 0. 104's count is padded and its look-up
  // prints only a newline. 105's "5,0" fails to parse and is dropped.
  testing::LogCapture capture;
  testing::FakeRunner runner;
  runner.unknown_fails = true;
  runner.answers[kTop] = Out(
      kHeader + Line("4242", "root", "60.0", "0.1", "top") + Line("12;rm", "root", "55.0", "0.1", "x") +
      Line("$(x)", "root", "55.0", "0.1", "x") + "100 alice 20 0 1 1 1 S 50.0 1.5 0:01.00\n" +
      Line("101", "root", "40.0", "1.5", "process_a+") + Line("102", "bob", "30.0", "2.0", "kworker/R+") +
      Line("103", "carol", "20.0", "0.5", "gone") + Line("104", "dave", "10.0", "0.25", "sshd-ses+") +
      Line("105", "eve", "5,0", "0.1", "comma") + Line("106", "frank", "1.0", "0.1", "sixth"));
  runner.answers["ls -f /proc/101/fd/|wc -l"] = Out("12\n");
  runner.answers["grep 'Name:' /proc/101/status |awk '{print $2}'"] = Out("process_agent\n");
  runner.answers["ls -f /proc/102/fd/|wc -l"] = Out("2\n");
  runner.answers["grep 'Name:' /proc/102/status |awk '{print $2}'"] = Failed("exit status 2");
  // ls fails inside the shell, wc -l counts nothing and the pipeline succeeds.
  runner.answers["ls -f /proc/103/fd/|wc -l"] = Out("0\n");
  // Four open descriptors, "." and "..".
  runner.answers["ls -f /proc/104/fd/|wc -l"] = Out("      6\n");
  runner.answers["grep 'Name:' /proc/104/status |awk '{print $2}'"] = Out("\n");
  runner.answers["ls -f /proc/105/fd/|wc -l"] = Out("3\n");

  auto got = Top(runner);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_THAT(*got, ElementsAre(TopUsage{101, "process_agent", "root", 40.0, 1.5, 12},
                                TopUsage{102, "kworker/R+", "bob", 30.0, 2.0, 2},
                                TopUsage{103, "gone", "carol", 20.0, 0.5, 0},
                                TopUsage{104, "sshd-ses+", "dave", 10.0, 0.25, 6}));
  // Only the three cut names get a look-up, and no command is run for 106.
  EXPECT_THAT(runner.seen, ElementsAre(kTop, "ls -f /proc/101/fd/|wc -l",
                                       "grep 'Name:' /proc/101/status |awk '{print $2}'",
                                       "ls -f /proc/102/fd/|wc -l",
                                       "grep 'Name:' /proc/102/status |awk '{print $2}'",
                                       "ls -f /proc/103/fd/|wc -l", "ls -f /proc/104/fd/|wc -l",
                                       "grep 'Name:' /proc/104/status |awk '{print $2}'",
                                       "ls -f /proc/105/fd/|wc -l"));
  // No rejected PID's text appears in any command that was run.
  for (const std::string& line : runner.seen) {
    EXPECT_THAT(line, Not(HasSubstr("rm"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("$(x)"))) << line;
  }
  // Both kTopTimeout and kTopProcessTimeout are 5 s, so every recorded time-out equals 5000 ms.
  EXPECT_THAT(runner.timeouts, ::testing::Each(std::chrono::milliseconds(5000)));
  const std::string log = capture.Text();
  EXPECT_THAT(log, HasSubstr("[ERROR][sys][postProcessName] exec cmd:grep 'Name:' /proc/102/status "
                             "|awk '{print $2}' failed, error:exit status 2\n"));
  EXPECT_THAT(log, HasSubstr("[ERROR][sys][top] strconv.ParseFloat failed: strconv.ParseFloat: "
                             "parsing \"5,0\": invalid syntax\n"));
}

// What becomes of one process after its descriptor listing.
TEST(TopTest, DescriptorListingOutcomes) {
  struct Case {
    std::string name;
    plugins::CommandOutput ls;
    bool recorded;
    double file;
    std::string log;
  };
  const std::string ls = "ls -f /proc/31/fd/|wc -l";
  const Case cases[] = {
      {"counted", Out("1024\n"), true, 1024, ""},
      {"failed", Failed("signal: segmentation fault"), false, 0,
       "[ERROR][sys][Top] exec cmd:" + ls + " failed, error:signal: segmentation fault\n"},
      // A killed command's output is dropped, so there is no count to parse.
      {"timed out", TimedOut(), false, 0,
       "[ERROR][sys][Top] exec cmd:" + ls + " timeout, killed\n"},
      {"not a number", Out("ls: oops\n"), false, 0,
       "[ERROR][sys][top] strconv.ParseFloat failed: strconv.ParseFloat: parsing \"ls: oops\": "
       "invalid syntax\n"},
  };
  // A fresh capture and runner for each case, so logs and answers do not carry over between rows.
  for (const Case& c : cases) {
    testing::LogCapture capture;
    testing::FakeRunner runner;
  runner.unknown_fails = true;
    runner.answers[kTop] = Out(kHeader + Line("31", "root", "1.0", "0.1", "cron") +
                               Line("32", "root", "1.0", "0.1", "cron"));
    runner.answers[ls] = c.ls;
    runner.answers["ls -f /proc/32/fd/|wc -l"] = Out("5\n");
    auto got = Top(runner);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    // The other process is recorded either way.
    ASSERT_EQ(got->size(), c.recorded ? 2u : 1u) << c.name;
    // PID 32 is the last record whatever happened to 31, since a failure of one listing does not
    // stop the loop.
    EXPECT_EQ(got->back().Pid, 32u);
    if (c.recorded) {
      EXPECT_EQ(got->front().File, c.file) << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_THAT(capture.Text(), HasSubstr(c.log)) << c.name;
    } else {
      EXPECT_EQ(capture.Text(), "") << c.name;
    }
  }
}

TEST(TopTest, TopItselfFailingOrTimingOut) {
  {
    testing::LogCapture capture;
    testing::FakeRunner runner;
  runner.unknown_fails = true;
    runner.answers[kTop] = Failed("exit status 1");
    auto got = Top(runner);
    ASSERT_FALSE(got.ok());
    // The runner's error message comes back unchanged as Top's status.
    EXPECT_EQ(got.status().message(), "exit status 1");
    EXPECT_THAT(capture.Text(),
                HasSubstr("[ERROR][sys][Top] exec cmd:top -bn1|head -20 failed, error:exit status 1\n"));
  }
  {
    // Not a failure: the (dropped) output gives no records.
    testing::LogCapture capture;
    testing::FakeRunner runner;
  runner.unknown_fails = true;
    runner.answers[kTop] = TimedOut();
    auto got = Top(runner);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_THAT(*got, IsEmpty());
    // Only top ran: its dropped output yields no lines, so no listing is attempted.
    EXPECT_THAT(runner.seen, ElementsAre(kTop));
    EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][sys][Top] exec cmd:top -bn1|head -20 timeout, killed\n"));
  }
}

TEST(TopTest, CompletesCutNames) {
  const std::string grep = "grep 'Name:' /proc/77/status |awk '{print $2}'";
  struct Case {
    std::string process;
    std::optional<plugins::CommandOutput> lookup;  // none: no look-up expected
    std::string want;
    std::string log;
  };
  // "a+b" has a '+' but not at the end, so it gets no look-up. "pro\ncess\n" loses every newline.
  // Empty output keeps the cut name without logging.
  const Case cases[] = {
      {"sshd", std::nullopt, "sshd", ""},
      {"", std::nullopt, "", ""},
      {"a+b", std::nullopt, "a+b", ""},
      {"process_a+", Out("process_agent\n"), "process_agent", ""},
      {"process_a+", Out("pro\ncess\n"), "process", ""},
      {"process_a+", Out("\n"), "process_a+", ""},
      {"process_a+", Out(""), "process_a+", ""},
      {"process_a+", Failed("exit status 1"), "process_a+",
       "[ERROR][sys][postProcessName] exec cmd:" + grep + " failed, error:exit status 1\n"},
      {"process_a+", TimedOut(), "process_a+",
       "[ERROR][sys][postProcessName] exec cmd:" + grep + " timeout, killed\n"},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    testing::FakeRunner runner;
  runner.unknown_fails = true;
    // An answer is prepared only when a look-up is expected, and runner.seen below shows whether
    // one was run.
    if (c.lookup) runner.answers[grep] = *c.lookup;
    EXPECT_EQ(postProcessName(77, c.process, runner), c.want) << c.process;
    if (c.lookup) {
      EXPECT_THAT(runner.seen, ElementsAre(grep));
    } else {
      EXPECT_THAT(runner.seen, IsEmpty());
    }
    if (c.log.empty()) {
      EXPECT_EQ(capture.Text(), "") << c.process;
    } else {
      EXPECT_THAT(capture.Text(), HasSubstr(c.log));
    }
  }
}

}  // namespace
}  // namespace vexolt::sys
