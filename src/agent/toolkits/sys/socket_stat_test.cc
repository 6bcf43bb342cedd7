/*
 * Tests parseSocketStatSummary on a captured fixture and on hand-written outputs that cover
 * prefixes, malformed counts, repeats and line endings. It then tests SocketStatSummary through a
 * FakeRunner for success, time-out and failure, checking the command text, the time-out passed and
 * the log lines.
 */
#include "agent/toolkits/sys/socket_stat.h"

#include <absl/status/status.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::HasSubstr;

// A literal copy of the command, so a change to kSocketStatCommand makes the test fail instead of
// passing unnoticed.
const std::string kSs = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";


// Builds the expected map with all three keys, as the parser always returns them.
SocketStates States(double estab, double time_wait, double close_wait) {
  return {{"ESTAB", estab}, {"TIME-WAIT", time_wait}, {"CLOSE-WAIT", close_wait}};
}

TEST(SocketStatSummaryTest, ParsesTheCountsByState) {
  struct Case {
    std::string name;
    std::string text;
    SocketStates want;
  };
  const Case cases[] = {
      // This machine: only a listening socket.
      {"captured", testing::ReadFile(testing::SourcePath("tests/fixtures/ss/captured.txt")),
       States(0, 0, 0)},
      {"busy host without CLOSE-WAIT",
       "LISTEN 14\nESTAB 1532\nFIN-WAIT-2 3\nTIME-WAIT 240\nSYN-SENT 1\n", States(1532, 240, 0)},
      {"all three", "CLOSE-WAIT 7\nTIME-WAIT 2\nESTAB 1\n", States(1, 2, 7)},
      {"a count that is not a number gives 0", "ESTAB many\nTIME-WAIT 5\n", States(0, 5, 0)},
      {"a line of one field is skipped", "ESTAB 4\nESTAB\nCLOSE-WAIT\n", States(4, 0, 0)},
      {"states are matched as prefixes", "ESTABLISHED 9\nCLOSE-WAIT-X 1 more\n", States(9, 0, 1)},
      {"a state not at the start of the line is not matched", " ESTAB 3\nx ESTAB 2\n", States(0, 0, 0)},
      {"the last line of a state wins", "ESTAB 3\nESTAB 8\n", States(8, 0, 0)},
      {"no line end, carriage return", "TIME-WAIT 6\r\nESTAB 2", States(2, 6, 0)},
      {"empty", "", States(0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSocketStatSummary(c.text), c.want) << c.name;
}

TEST(SocketStatSummaryTest, CommandOutcomes) {
  {
    testing::LogCapture capture;
    testing::FakeRunner runner({absl::OkStatus(), false, "ESTAB 1532\nLISTEN 3\n"});
    auto got = SocketStatSummary(runner);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, States(1532, 0, 0));
    EXPECT_THAT(runner.seen, ElementsAre(kSs));
    // The 3-second kSocketStatTimeout reaches the runner as 3000 ms.
    EXPECT_THAT(runner.timeouts, ElementsAre(std::chrono::milliseconds(3000)));
    EXPECT_EQ(capture.Text(), "");
  }
  {
    // Not a failure: the killed command's output is dropped, all three are 0.
    testing::LogCapture capture;
    // A timed-out run with an OK status and no output.
    testing::FakeRunner runner({absl::OkStatus(), true, {}});
    auto got = SocketStatSummary(runner);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, States(0, 0, 0));
    EXPECT_THAT(capture.Text(),
                HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:" + kSs + " timeout, killed\n"));
  }
  {
    testing::LogCapture capture;
    // The command's error must come back unchanged as the returned status.
    testing::FakeRunner runner({absl::UnknownError("exit status 2"), false, {}});
    auto got = SocketStatSummary(runner);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "exit status 2");
    EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][sys][SocketStatSummary] exec cmd:" + kSs +
                                          " failed, error:exit status 2\n"));
  }
}

}  // namespace
}  // namespace vexolt::sys
