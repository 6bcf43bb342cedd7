/*
 * Checks both collectors against a FakeRunner that answers fixed command lines, and once against
 * the host's real commands. The tests pin the order and tags of the points, the empty result and
 * ERROR line on failure, the time-out behaviour, the names in the collector set and the order in
 * which commands run.
 */
#include "agent/funcs/top.h"

#include <absl/status/status.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/fake_runner.h"
#include "testing/log_capture.h"
#include "testing/points.h"

namespace vexolt::funcs {
namespace {

using testing::Failed;
using testing::Out;
using testing::TimedOut;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// The fake runner is keyed by the exact command text, so these strings must match the toolkit's
// commands character for character.
const std::string kTop = "top -bn1|head -20";
const std::string kSs = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
// A header row fed ahead of the process rows, so the parser must skip it rather than read it as a
// process.
const std::string kTopHeader = "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

TEST(TopMetricsTest, ThreePointsPerProcessInOrder) {
  testing::FakeRunner runner;
  // Any command without a canned answer fails, so an unexpected command line shows up as a failure
  // instead of an empty success.
  runner.unknown_fails = true;
  runner.answers[kTop] =
      Out(kTopHeader + "  901 mysql     20   0 2000000 900000  30000 S  33.33  12.06  90:00.00 mysqld\n" +
          "  17 www-data  20   0  10000   9000   3000 R   0.0   0.0   0:00.01 nginx\n");
  // One open-file count command is asked per listed process. The answer "6" becomes the open.file
  // value 6.
  runner.answers["ls -f /proc/901/fd/|wc -l"] = Out("6\n");
  runner.answers["ls -f /proc/17/fd/|wc -l"] = Out("0\n");
  const std::string t1 = "pid=901,process=mysqld,user=mysql";
  const std::string t2 = "pid=17,process=nginx,user=www-data";
  // The expectations read 33.33 as 33.3 and 12.06 as 12.1, and the zero rows still give three
  // points each.
  EXPECT_THAT(testing::GaugePoints(Top(runner)), ElementsAre(testing::GaugePoint{"sys.host.topprocess.cpu.usage", t1, 33.3},
                                               testing::GaugePoint{"sys.host.topprocess.memory.usage", t1, 12.1},
                                               testing::GaugePoint{"sys.host.topprocess.open.file", t1, 6},
                                               testing::GaugePoint{"sys.host.topprocess.cpu.usage", t2, 0},
                                               testing::GaugePoint{"sys.host.topprocess.memory.usage", t2, 0},
                                               testing::GaugePoint{"sys.host.topprocess.open.file", t2, 0}));
}

// Each block has its own capture and runner, so log text and answers from one outcome cannot leak
// into the other.
TEST(TopMetricsTest, FailureAndTimeOut) {
  {
    testing::LogCapture capture;
    testing::FakeRunner runner;
  runner.unknown_fails = true;
    runner.answers[kTop] = Failed("exit status 1");
    EXPECT_THAT(Top(runner), IsEmpty());
    EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][Top] get top5 info failed: exit status 1\n"));
  }
  {
    // A time-out is not a failure of the collector: no records, no failure line.
    testing::LogCapture capture;
    testing::FakeRunner runner;
  runner.unknown_fails = true;
    runner.answers[kTop] = TimedOut();
    EXPECT_THAT(Top(runner), IsEmpty());
    EXPECT_THAT(capture.Text(), Not(HasSubstr("[funcs][Top]")));
  }
}

TEST(SocketStatSummaryMetricsTest, ThreePointsWithoutTags) {
  struct Case {
    std::string name;
    plugins::CommandOutput ss;
    std::vector<double> want;  // empty: no points
    std::string log;
  };
  // A missing CLOSE-WAIT counts as 0 and LISTEN is ignored. Unlike Top, a timed-out ss still
  // yields three zero points plus a "timeout, killed" line, while a failure yields no points.
  const Case cases[] = {
      {"busy host without CLOSE-WAIT", Out("ESTAB 1532\nTIME-WAIT 12\nLISTEN 9\n"), {1532, 12, 0}, ""},
      {"timed out", TimedOut(), {0, 0, 0}, "timeout, killed\n"},
      {"failed", Failed("exit status 1"), {},
       "[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: exit status 1\n"},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    testing::FakeRunner runner;
  runner.unknown_fails = true;
    runner.answers[kSs] = c.ss;
    const std::vector<testing::GaugePoint> got = testing::GaugePoints(SocketStatSummaryMetrics(runner));
    // An empty want means no points at all. The timed-out case uses zeros instead, so its three
    // points are still checked.
    if (c.want.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(got, ElementsAre(testing::GaugePoint{"sys.host.tcp.establish.count", "", c.want[0]},
                                   testing::GaugePoint{"sys.host.tcp.timewait.count", "", c.want[1]},
                                   testing::GaugePoint{"sys.host.tcp.closewait.count", "", c.want[2]}))
          << c.name;
    }
    // An empty expected log skips the log check, as in the busy-host case.
    if (!c.log.empty()) {
      EXPECT_THAT(capture.Text(), HasSubstr(c.log)) << c.name;
    }
  }
}

// The environment of a table; the host paths are not used by these collectors.
CollectorEnv Env(common::Clock& clock, Registry& registry, plugins::CommandRunner* runner) {
  // Default host paths and a fresh global config are enough here. A null runner makes TopCollector
  // own a SystemCommandRunner.
  CollectorEnv env{common::HostPaths{}, clock, registry, std::make_shared<const config::GlobalConfig>()};
  env.runner = runner;
  return env;
}

TEST(TopCollectorTest, RunsTheGroupThroughTheGivenRunner) {
  common::FakeClock clock;
  Registry registry;
  testing::FakeRunner runner;
  runner.unknown_fails = true;
  runner.answers[kTop] = Out(kTopHeader + "5 root 20 0 1 1 1 S 1.0 0.1 0:00.01 sshd\n");
  runner.answers["ls -f /proc/5/fd/|wc -l"] = Out("7\n");
  runner.answers[kSs] = Out("ESTAB 2\n");
  const CollectorSet set = TopCollector(Env(clock, registry, &runner));
  ASSERT_EQ(set.Collectors.size(), 2u);
  EXPECT_EQ(set.Collectors[0].Name, "agent/funcs.Top");
  EXPECT_EQ(set.Collectors[1].Name, "agent/funcs.SocketStatSummaryMetrics");
  // This group contributes collectors only, no samplers.
  EXPECT_THAT(set.Samplers, IsEmpty());
  auto top = set.Collectors[0].Fn();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->size(), 3u);
  auto ss = set.Collectors[1].Fn();
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(ss->size(), 3u);
  // The fake records commands in order: top, one open-file count per listed process, then ss. This
  // proves both sources use the given runner and run in table order.
  EXPECT_THAT(runner.seen, ElementsAre(kTop, "ls -f /proc/5/fd/|wc -l", kSs));
}

// Real commands on this machine: the points are well formed (values depend on the host).
TEST(TopCollectorTest, RealCommandsGiveWellFormedPoints) {
  testing::LogCapture capture;
  common::FakeClock clock;
  Registry registry;
  // A null runner makes the collectors run the real system commands.
  const CollectorSet set = TopCollector(Env(clock, registry, nullptr));
  ASSERT_EQ(set.Collectors.size(), 2u);

  auto top = set.Collectors[0].Fn();
  ASSERT_TRUE(top.has_value());
  // top lists more than five processes besides itself here.
  EXPECT_GE(top->size(), 3u) << capture.Text();
  // At most five processes times three points each gives 15.
  EXPECT_LE(top->size(), 15u);
  ASSERT_EQ(top->size() % 3, 0u);
  const std::vector<std::string> names = {"sys.host.topprocess.cpu.usage",
                                          "sys.host.topprocess.memory.usage",
                                          "sys.host.topprocess.open.file"};
  for (size_t i = 0; i < top->size(); ++i) {
    const MetricValue& p = (*top)[i];
    EXPECT_EQ(p.metric(), names[i % 3]);
    EXPECT_EQ(p.metrictype(), "gauge");
    // i - i % 3 is the first point of the same process, e.g. i = 5 gives 3, so all three points of
    // a process must carry identical tags.
    EXPECT_EQ(p.tags(), (*top)[i - i % 3].tags());
    EXPECT_THAT(p.tags(), MatchesRegex("pid=[0-9]+,process=[^,]+,user=[^,]+")) << p.tags();
    EXPECT_GE(p.value(), 0);
  }

  auto ss = set.Collectors[1].Fn();
  ASSERT_TRUE(ss.has_value());
  std::vector<std::string> ss_names;
  for (const MetricValue& p : *ss) {
    ss_names.push_back(p.metric());
    EXPECT_EQ(p.tags(), "");
    EXPECT_GE(p.value(), 0);
  }
  // The three ss names appear in this fixed order whatever the host's socket counts are.
  EXPECT_THAT(ss_names, ElementsAre("sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
                                    "sys.host.tcp.closewait.count"));
}

}  // namespace
}  // namespace vexolt::funcs
