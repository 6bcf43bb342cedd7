#include "agent/plugins/cmd_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/plugins/plugin_stats.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::plugins {
namespace {

using namespace std::chrono_literals;

// Whether pid is gone or a zombie no one reaps (it no longer runs), waiting up to 10 s.
bool Ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(CmdRunWithTimeoutTest, OutcomesWithinTheTimeout) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    std::string err;  // "" for success
  };
  const Case cases[] = {
      {{"sh", "-c", "echo hello; echo world"}, "hello\nworld\n", ""},
      {{"sh", "-c", "echo partial; exit 3"}, "partial\n", "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, "", "signal: killed"},
      {{"sh", "-c", "echo to-stderr >&2"}, "", ""},  // standard error is not captured
      {{"printf", "%s", "direct"}, "direct", ""},    // run without a shell
      {{"no-such-program-4711"}, "", "exec: \"no-such-program-4711\": executable file not found in $PATH"},
      {{"/nonexistent/prog"}, "", "fork/exec /nonexistent/prog: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto cmd = Cmd::Start(c.argv);
    const CmdResult r = CmdRunWithTimeout(*cmd, 10s, 7);
    EXPECT_FALSE(r.timedOut) << c.argv[0];
    EXPECT_EQ(std::string(r.err.message()), c.err) << c.argv.back();
    EXPECT_EQ(cmd->output(), c.out) << c.argv.back();
    if (cmd->pid() > 0) {
      int status;
      EXPECT_EQ(waitpid(cmd->pid(), &status, WNOHANG), -1) << "not reaped: " << c.argv.back();
    }
  }
}

TEST(CmdRunWithTimeoutTest, ChildStartsInItsOwnGroupWithDefaultSignals) {
  // The test process ignores SIGPIPE and blocks SIGUSR1, as the agent might; the child must not.
  struct sigaction old_pipe{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The shell reads its own masks with builtins first: while it waits for a child of its
  // own it blocks every signal itself, so what it shows after that is not what it was given.
  auto cmd = Cmd::Shell(
      R"sh(while read -r k v; do case $k in SigBlk:|SigIgn:) echo "$k $v" ;; esac; done </proc/$$/status
echo "$$ $(cut -d' ' -f5 /proc/$$/stat)")sh",
      {.capture_stderr = true});
  const CmdResult r = CmdRunWithTimeout(*cmd, 10s, 1);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(r.err.ok()) << r.err;
  const std::string pid = std::to_string(cmd->pid());
  // The standard signals 1..31 are neither blocked nor ignored (SIGPIPE is back to its
  // default); the higher bits are the C library's own real-time signals.
  const std::string out = cmd->output();
  EXPECT_NE(out.find("\n" + pid + " " + pid + "\n"), std::string::npos) << out;
  for (const char* key : {"SigBlk: ", "SigIgn: "}) {
    const size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out;
    const uint64_t mask = std::stoull(out.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffu, 0u) << key << out;
  }
}

TEST(CmdRunWithTimeoutTest, TimeoutKillsTheWholeGroupAndReapsTheLeader) {
  testing::LogCapture log;
  // A pipeline and a background child, all in the command's group.
  auto cmd = Cmd::Shell("sleep 60 & echo $!; sleep 60 | sleep 60");
  const auto start = std::chrono::steady_clock::now();
  const CmdResult r = CmdRunWithTimeout(*cmd, 300ms, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the command's own minute
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.err.ok()) << r.err;

  const pid_t background = std::stoi(cmd->output());
  EXPECT_TRUE(Ended(background));
  int status;
  EXPECT_EQ(waitpid(cmd->pid(), &status, WNOHANG), -1) << "leader left a zombie";
  EXPECT_EQ(PendingReapsForTest(), 0u);
  EXPECT_EQ(log.Count("[plugins][CmdRunWithTimeout] timeout, process:" + cmd->path() + " will be killed,jobid:42"), 1u)
      << log.Text();
}

TEST(CmdRunWithTimeoutTest, ProcessThatLeftTheGroupEscapesButTheRunnerReturns) {
  auto cmd = Cmd::Shell("setsid sleep 60 & echo $!; wait");
  const CmdResult r = CmdRunWithTimeout(*cmd, 300ms, 2);
  EXPECT_TRUE(r.timedOut);
  const pid_t escaped = std::stoi(cmd->output());
  EXPECT_EQ(kill(escaped, 0), 0) << "the process in its own session should have escaped the kill";
  kill(escaped, SIGKILL);
}

TEST(CmdRunWithTimeoutTest, OutputBeyondTheCapIsCutWithOneWarning) {
  testing::LogCapture log;
  auto cmd = Cmd::Shell("head -c 5000000 /dev/zero", {.max_output = 1 << 20});
  const CmdResult r = CmdRunWithTimeout(*cmd, 20s, 3);
  ASSERT_TRUE(r.err.ok()) << r.err;  // the command is still read to its end
  EXPECT_EQ(cmd->output().size(), 1u << 20);
  EXPECT_TRUE(cmd->truncated());
  EXPECT_EQ(log.Count("cut at 1048576 bytes,jobid:3"), 1u) << log.Text();
}

TEST(CmdRunWithTimeoutTest, CommandNeverWaitedForIsKilledAndReaped) {
  pid_t pid;
  {
    auto cmd = Cmd::Shell("sleep 60");
    pid = cmd->pid();
    ASSERT_GT(pid, 0);
  }
  int status;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(PendingReapsForTest(), 0u);
}

TEST(SystemCommandRunnerTest, OutputOnlyOnSuccess) {
  SystemCommandRunner runner;
  auto ok = runner.Shell("echo 1; echo 2", 10s);
  EXPECT_TRUE(ok.err.ok());
  EXPECT_EQ(ok.out, "1\n2\n");
  auto failed = runner.Shell("echo half; exit 1", 10s);
  EXPECT_FALSE(failed.err.ok());
  EXPECT_EQ(failed.out, "");
  auto slow = runner.Exec({"sh", "-c", "echo early; sleep 60"}, 200ms);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.out, "");
}

TEST(PluginStatsTest, EmptyInThisAgent) {
  PluginStats stats;
  EXPECT_TRUE(stats.GetCurrentLatencyMap().empty());
  EXPECT_TRUE(stats.GetMaxLantencyMap().empty());
  EXPECT_TRUE(stats.GetFailedNumMap().empty());
  EXPECT_EQ(stats.PluginProcesNum.load(), 0);
}

}  // namespace
}  // namespace vexolt::plugins
