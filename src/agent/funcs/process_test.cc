#include "agent/funcs/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/fake_runner.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::funcs {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;

// /proc/<pid>/stat with the given user and system ticks; the name holds a blank and a
// parenthesis, as process names may.
std::string StatLine(pid_t pid, uint64_t utime, uint64_t stime) {
  return std::to_string(pid) + " (my (agent) x) S 1 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 12 0 500 1000000 2560 18446744073709551615\n";
}

TEST(GetCmdOutBytesTest, OutputTimeoutAndFailure) {
  FakeRunner runner;
  runner.Answer("echo ok", {absl::OkStatus(), false, "ok\n"});
  runner.Answer("sleep 9", {absl::OkStatus(), true, ""});
  runner.Answer("false", {absl::UnknownError("exit status 1"), false, ""});
  testing::LogCapture log;
  EXPECT_EQ(*getCmdOutBytes(runner, "echo ok"), "ok\n");
  auto slow = getCmdOutBytes(runner, "sleep 9");
  EXPECT_EQ(slow.status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  auto failed = getCmdOutBytes(runner, "false");
  EXPECT_EQ(failed.status().message(), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_EQ(log.Count("[sys][getCmdOutBytes] exec cmd:sleep 9 timeout, killed"), 1u);
  EXPECT_EQ(log.Count("[sys][getCmdOutBytes] exec cmd:false failed, error:exit status 1"), 1u);
}

// Another pgrep looking for the updater at the same moment is not the updater.
TEST(GetPidTest, ConcurrentLookupIsNotTheUpdater) {
  plugins::SystemCommandRunner real;
  // A process whose command line is that of the other look-up (the shell stays, with it).
  auto other = plugins::Cmd::Shell(std::string("sleep 30; : pgrep -f ") + kUpdaterPattern);
  ASSERT_GT(other->pid(), 0);
  auto pid = getPid(real);
  EXPECT_EQ(pid.ok() ? *pid : std::string(pid.status().message()), "process not exist");
}

TEST(GetPidTest, UpdaterFoundMissingOrDoubled) {
  struct Case {
    std::string out;
    std::string want;  // the PID, or the error text
  };
  const Case cases[] = {{" 4242\n", "4242"}, {"", "process not exist"}, {"12\n34\n", "multiple process"}};
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.Answer("pgrep -f [a]gent-update/bin/agent-update", {absl::OkStatus(), false, c.out});
    auto pid = getPid(runner);
    EXPECT_EQ(pid.ok() ? *pid : std::string(pid.status().message()), c.want);
    // pgrep itself, not a shell whose own command line would match the pattern.
    EXPECT_EQ(runner.Seen(), std::vector<std::string>{"pgrep -f [a]gent-update/bin/agent-update"});
  }
}

class ProcessTableTest : public ::testing::Test {
 protected:
  void SetStat(pid_t pid, uint64_t utime, uint64_t stime) {
    testing::WriteFile(self_.Sub("proc/" + std::to_string(pid) + "/stat"), StatLine(pid, utime, stime));
  }
  common::HostPaths Self() const { return common::HostPaths::Rooted(self_.path()); }

  // Runs fn on a thread; while it waits its second, the stat files change by `change`.
  void DuringTheSecond(std::function<void()> fn, std::function<void()> change) {
    std::thread t(fn);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    change();
    clock_.Advance(1s);
    t.join();
  }

  testing::TempDir self_;
  common::FakeClock clock_;
  FakeRunner runner_;
  const double ticks_ = static_cast<double>(sysconf(_SC_CLK_TCK));
};

TEST_F(ProcessTableTest, CpuPercentOverOneSecond) {
  SetStat(100, 1000, 500);
  double percent = -1;
  DuringTheSecond([&] { percent = GetPIDCPUPercent(Self(), 100, clock_, {}); },
                  [&] { SetStat(100, 1000 + static_cast<uint64_t>(1.5 * ticks_), 500 + static_cast<uint64_t>(0.5 * ticks_)); });
  EXPECT_DOUBLE_EQ(percent, 200);  // two CPUs' worth of work in one second
}

TEST_F(ProcessTableTest, SamplerStoresAgentAndUpdater) {
  testing::LogCapture log;
  ProcessCpuTable table;
  ProcessEnv env{Self(), clock_, runner_, 100};
  // The agent's counter goes backwards (negative stored as 0); the updater works 25%.
  SetStat(100, 5000, 0);
  SetStat(777, 100, 100);
  runner_.Answer("pgrep -f [a]gent-update/bin/agent-update", {absl::OkStatus(), false, "777\n"});
  std::thread t([&] { UpdateProcessStat(env, table, {}); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  SetStat(100, 4000, 0);
  clock_.Advance(1s);
  // pgrep runs after the agent's second: the next sleeper is the updater's.
  for (int i = 0; i < 1000 && runner_.Seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runner_.Seen().size(), 1u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  SetStat(777, 100 + static_cast<uint64_t>(0.25 * ticks_), 100);
  clock_.Advance(1s);
  t.join();
  EXPECT_EQ(table.getProcessStat(100), 0);
  EXPECT_DOUBLE_EQ(table.getProcessStat(777), 25);
  EXPECT_EQ(table.getProcessStat(5), 0);
  EXPECT_EQ(log.Count("[funcs][getProcessStat] Pid is not existed.\n"), 1u);
}

TEST_F(ProcessTableTest, MissingProcessAndMemory) {
  testing::LogCapture log;
  EXPECT_EQ(GetPIDCPUPercent(Self(), 4711, clock_, {}), 0);
  EXPECT_EQ(log.Count("[funcs][GetPIDCPUPercent] Get process error: "), 1u) << log.Text();

  testing::WriteFile(self_.Sub("proc/100/statm"), "52000 2600 300 10 0 900 0\n");
  const int32_t want = static_cast<int32_t>((2600ull * sysconf(_SC_PAGESIZE)) >> 20);
  EXPECT_EQ(*GetMemUsage(Self(), 100), want);
  EXPECT_FALSE(GetMemUsage(Self(), 4711).ok());
  // The real process: some resident memory.
  EXPECT_GT(*GetMemUsage(common::HostPaths{}, getpid()), 0);
}

TEST(WatchedProcessTest, EmptyListsGiveNoPointsAfterPs) {
  testing::LogCapture log;
  FakeRunner runner;
  runner.Answer("ps aux", {absl::OkStatus(), true, ""});
  EXPECT_TRUE(ProcessMetricsSafe(runner).empty());
  EXPECT_TRUE(PortMetrics().empty());
  UpdateCommonProcessStat(runner);
  EXPECT_EQ(runner.Seen(), (std::vector<std::string>{"ps aux", "ps aux"}));
  EXPECT_EQ(log.Count("[sys][getCmdOutBytes] exec cmd:ps aux timeout, killed"), 2u);
}

}  // namespace
}  // namespace vexolt::funcs
