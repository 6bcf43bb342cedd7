#include "agent/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace vexolt::agent {
namespace {

std::string LogText(const std::string& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) text += vexolt::testing::ReadFile(e.path());
  return text;
}

TEST(SignalWatcherTest, NamesAndActions) {
  struct Case {
    int sig;
    const char* name;
    SignalAction action;
  } cases[] = {
      {SIGINT, "interrupt", SignalAction::kStop},
      {SIGTERM, "terminated", SignalAction::kStop},
      {SIGQUIT, "quit", SignalAction::kStop},
      {SIGHUP, "hangup", SignalAction::kStop},
      {SIGUSR1, "user defined signal 1", SignalAction::kIgnore},
      {SIGUSR2, "user defined signal 2", SignalAction::kIgnore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignalWatcher::Name(c.sig), c.name);
    EXPECT_EQ(SignalWatcher::ActionFor(c.sig), c.action) << c.name;
  }
}

// In a child process of its own (the watcher changes the process's signal handling): a
// write to a pipe without reader fails instead of ending the process, SIGUSR1 and SIGUSR2
// leave one INFO line each, and SIGHUP is handed to Wait() like the other stop signals.
TEST(SignalWatcherDeathTest, PipeAndUserSignalsIgnoredHangupStops) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's directory
  vexolt::testing::TempDir dir;
  log::ResetForTest();  // no logger (nor its writer thread) is carried into the child
  EXPECT_EXIT(
      {
        SignalWatcher w;
        w.Start();  // first, as in the agent: later threads inherit the blocked signals
        if (!log::TryInitLogger({dir.path(), "t_", ".log", 1, "INFO"}).ok()) std::_Exit(10);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(11);
        ::close(fds[0]);
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(12);
        w.MarkRunning();
        ::kill(::getpid(), SIGUSR1);
        ::kill(::getpid(), SIGUSR2);
        // SIGHUP only after both lines are out: pending signals arrive lowest number first.
        for (int i = 0; LogText(dir.path()).find("user defined signal 2") == std::string::npos; ++i) {
          if (i == 1000) std::_Exit(14);
          log::Flush();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(::getpid(), SIGHUP);
        const int sig = w.Wait();
        log::Shutdown();
        std::_Exit(sig == SIGHUP ? 0 : 13);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = LogText(dir.path());
  EXPECT_NE(text.find("[INFO][main] ignore signal: user defined signal 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO][main] ignore signal: user defined signal 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexolt::agent
