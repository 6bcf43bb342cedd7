/*
 * Tests ProcessPercentThread on a fake /proc tree built in a temporary directory. It also tests
 * the two points funcs::ProcessPercent makes from the result. The failure cases check that no
 * point is produced and that the expected ERROR line is logged exactly once.
 */
#include "agent/toolkits/sys/process_count.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/funcs/process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::sys {
namespace {

// A /proc with `procs` processes of `threads` tasks each, PID limit `pid_max`.
void MakeProc(const testing::TempDir& root, int procs, int threads, const std::string& pid_max) {
  testing::WriteFile(root.Sub("proc/sys/kernel/pid_max"), pid_max + "\n");
  // "self" and "meminfo" do not start with a digit, so they must be neither counted nor listed as
  // processes.
  testing::WriteFile(root.Sub("proc/self/status"), "Name: x\n");  // not a process number
  testing::WriteFile(root.Sub("proc/meminfo"), "");
  // Task IDs keep counting across processes, so every task is distinct. With 3 processes of 2
  // tasks, the process directories are 1, 3 and 5, holding tasks 1 to 6.
  int tid = 1;
  for (int p = 0; p < procs; ++p) {
    const std::string dir = root.Sub("proc/" + std::to_string(tid) + "/task/");
    for (int t = 0; t < threads; ++t) std::filesystem::create_directories(dir + std::to_string(tid++));
  }
}

TEST(ProcessPercentThreadTest, CountsTasksAgainstThePidLimit) {
  testing::TempDir root;
  MakeProc(root, 300, 4, "32768");
  auto p = ProcessPercentThread(common::HostPaths::Rooted(root.path()));
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->Count, 1200);
  // 1200 * 100 / 32768 = 3.6621…
  EXPECT_NEAR(p->UsedPercent, 3.662, 0.001);

  const funcs::MetricList points = funcs::ProcessPercent(common::HostPaths::Rooted(root.path()));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].metric(), "sys.host.process.count.percent");
  // The percent point carries 3.7 for the 3.662 computed above, one decimal place.
  EXPECT_EQ(points[0].value(), 3.7);
  EXPECT_EQ(points[1].metric(), "sys.host.process.count");
  EXPECT_EQ(points[1].value(), 1200);
  EXPECT_EQ(points[1].tags(), "");
}

TEST(ProcessPercentThreadTest, FailuresGiveNoPoints) {
  struct Case {
    std::string name;
    std::string pid_max;
    bool gone_process;
    std::string logged;
  };
  const Case cases[] = {
      // A process that exited between the listing of /proc and of its tasks.
      {"gone", "32768", true, "[sys][ProcessPercentThread] read file {root}/proc/9999/task error"},
      // A limit that is not a positive number fails instead of reporting an infinite percent.
      {"bad limit", "abc", false, "get process percent failed: pid_max is not a positive number: \"abc\""},
      {"zero limit", "0", false, "get process percent failed: pid_max is not a positive number: \"0\""},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    testing::TempDir root;
    MakeProc(root, 3, 2, c.pid_max);
    // proc/9999 has no task subdirectory, so listing it fails just as for a process that exited,
    // and the whole count is abandoned.
    if (c.gone_process) std::filesystem::create_directories(root.Sub("proc/9999"));
    EXPECT_TRUE(funcs::ProcessPercent(common::HostPaths::Rooted(root.path())).empty()) << c.name;
    std::string want = c.logged;
    // "{root}" is six characters long; it is replaced by the temporary directory's path.
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root.path());
    EXPECT_EQ(log.Count(want), 1u) << c.name << "\n" << log.Text();
  }
}

}  // namespace
}  // namespace vexolt::sys
