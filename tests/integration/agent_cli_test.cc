// The built agent binary: version, command-line errors, configuration failures, update
// mode, and a start followed by an orderly stop on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vexolt {
namespace {

using testing::BinaryPath;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

std::string Agent() { return BinaryPath("agent"); }

// A configuration that starts quickly and needs no upstream.
std::string QuietConfig(const TempDir& dir) {
  // Transfer is disabled and points at a one-second-timeout address, so startup waits on no
  // upstream. Logs and resend data stay under dir.
  return R"({
    "ip": "127.0.0.2",
    "transfer": {"enabled": false, "addr": "127.0.0.1:1", "timeout": 1},
    "log": {"logdir": ")" + dir.Sub("log") + R"(", "loglevel": "INFO"},
    "resend": {"enabled": true, "datadir": ")" + dir.Sub("data") + R"(", "splittime": 60, "retentiontime": 3600},
    "package": {"size": 100, "frequency": 5, "queuelen": 100}
  })";
}

// Asking for the version must not depend on loading the configuration, because -c names a file
// that does not exist.
TEST(AgentCliTest, VersionNeedsNoConfiguration) {
  TempDir dir;
  auto r = RunProgram({Agent(), "-v", "-c", dir.Sub("missing.json")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "2.3.1\n");
}

// An unknown flag gives its message followed by the usage text. -h also exits 2, and rfind(..., 0)
// == 0 checks that stderr starts with the usage.
TEST(AgentCliTest, CommandLineErrorsPrintUsageAndExitTwo) {
  auto r = RunProgram({Agent(), "-bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus\nUsage of "), std::string::npos) << r.err;
  r = RunProgram({Agent(), "-h"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("Usage of ", 0), 0u) << r.err;
}

// Each case must end with status 1 and its own message on stderr.
TEST(AgentCliTest, BrokenConfigurationsEndWithTheirMessageAndStatusOne) {
  TempDir dir;
  WriteFile(dir.Sub("notjson.json"), "{ this is not json");
  WriteFile(dir.Sub("empty.json"), "");
  WriteFile(dir.Sub("types.json"), R"({"http": {"listen_port": "1988"}})");
  std::filesystem::create_directories(dir.Sub("adir.json"));
  ASSERT_EQ(::mkfifo(dir.Sub("fifo.json").c_str(), 0600), 0);
  {
    int fd = ::open(dir.Sub("big.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The sparse file holds 209715200 zero bytes, more than the 67108864-byte limit named in the
    // expected message, yet it takes no disk space.
    ASSERT_EQ(::ftruncate(fd, int64_t{200} << 20), 0);  // 200 MB of zero bytes, sparse
    ::close(fd);
  }
  // The string is never closed, so parsing fails on 1 MiB of input. The size check below shows
  // that the input is not echoed whole.
  WriteFile(dir.Sub("long.json"), "{\"ip\": \"" + std::string(1 << 20, 'a'));
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.Sub("missing.json"), "[ERROR][config][LoadConfig] config file: " + dir.Sub("missing.json") +
                                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {dir.Sub("notjson.json"), "[ERROR][config][LoadConfig] parse config file: " + dir.Sub("notjson.json") + " fail:"},
      {dir.Sub("empty.json"), "[ERROR][config][LoadConfig] parse config file: " + dir.Sub("empty.json") + " fail:"},
      {dir.Sub("types.json"), "[ERROR][config][LoadConfig] parse config file: " + dir.Sub("types.json") + " fail:"},
      {dir.Sub("adir.json"), "[ERROR][config][LoadConfig] read config file: " + dir.Sub("adir.json") + " fail:"},
      {"/dev/zero", "[ERROR][config][LoadConfig] read config file: /dev/zero fail: read /dev/zero: not a regular file"},
      {dir.Sub("fifo.json"), "[ERROR][config][LoadConfig] read config file: " + dir.Sub("fifo.json") + " fail: read " +
                                 dir.Sub("fifo.json") + ": not a regular file"},
      {dir.Sub("big.json"), "[ERROR][config][LoadConfig] read config file: " + dir.Sub("big.json") + " fail: read " +
                                dir.Sub("big.json") + ": larger than 67108864 bytes"},
      {dir.Sub("long.json"), "[ERROR][config][LoadConfig] parse config file: " + dir.Sub("long.json") + " fail:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each run gets 20 seconds, which matters for the FIFO, /dev/zero and big-file cases, whose
    // reads must be refused rather than attempted.
    auto r = RunProgram({Agent(), "-c", c.path}, "", std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 1000);
    // The error text stays under 1000 bytes even for the 1 MiB input.
    EXPECT_LT(r.err.size(), 1000u) << "echoed input is cut";
  }
}

TEST(AgentCliTest, LogDirectoryThatCannotBeCreatedEndsWith255) {
  TempDir dir;
  WriteFile(dir.Sub("file"), "a regular file stands where the log directory should go");
  // The log directory would have to be created beneath a regular file, which cannot succeed.
  WriteFile(dir.Sub("cfg.json"), R"({"ip": "127.0.0.2", "log": {"logdir": ")" + dir.Sub("file/log") + R"("}})");
  auto r = RunProgram({Agent(), "-c", dir.Sub("cfg.json")}, dir.path());
  EXPECT_EQ(r.exit_code, 255);
  // This failure is reported on standard output, not stderr.
  EXPECT_EQ(r.out.rfind("Init Logger fail: ", 0), 0u) << r.out;
}

TEST(AgentCliTest, UpdateModeRefusesShortBodiesAndReportsConnectionErrors) {
  TempDir dir;
  int port = testing::FreePort();
  WriteFile(dir.Sub("cfg.json"), R"({"http": {"listen_port": )" + std::to_string(port) + "}}");
  std::string short_body(31, 'x');
  // A 31-character body is refused before any connection, and the body is echoed back.
  auto r = RunProgram({Agent(), "-c", dir.Sub("cfg.json"), "-u", "-d", short_body});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "invalid input " + short_body + "\n");

  // A 40-character body passes the length check, and the run then fails on the connection to a
  // port where the test starts no server.
  r = RunProgram({Agent(), "-c", dir.Sub("cfg.json"), "-u", "-d", std::string(40, 'x')});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
}

TEST(AgentCliTest, StartsAndStopsInOrderOnSigterm) {
  TempDir dir;
  WriteFile(dir.Sub("cfg.json"), R"({
    "ip": "127.0.0.2",
    "transfer": {"enabled": false, "addr": "127.0.0.1:1", "timeout": 1},
    "log": {"logdir": ")" + dir.Sub("log") + R"(", "loglevel": "INFO"},
    "resend": {"enabled": true, "datadir": ")" + dir.Sub("data") + R"(", "splittime": 60, "retentiontime": 3600},
    "package": {"size": 100, "frequency": 5, "queuelen": 100}
  })");
  testing::Process agent({Agent(), "-c", dir.Sub("cfg.json")}, dir.path());
  // Startup may take up to 60 seconds. On failure the agent's stderr is shown.
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", std::chrono::seconds(60))) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[INFO][config][LoadConfig] read config file: " + dir.Sub("cfg.json") + " success"),
            std::string::npos);
  // The start marker follows the success line.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return ReadFile(dir.Sub("log/fatal.log")).find("agent start time: ") != std::string::npos; },
      std::chrono::seconds(20)));

  // SIGTERM must give exit status 0, and the stop-begin line must appear on stderr before the
  // stopping-ok line.
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(std::chrono::seconds(20)));
  EXPECT_EQ(agent.exit_code(), 0);
  std::string err = agent.Stderr();
  auto begin = err.find("[main] stop begin.Signal: terminated");
  auto ok = err.find("[main] stopping agent ok");
  ASSERT_NE(begin, std::string::npos) << err;
  ASSERT_NE(ok, std::string::npos) << err;
  EXPECT_LT(begin, ok);

  // The log files must hold the start, the stop with its signal name, and at least one ticker
  // line.
  const std::string logs = testing::AgentLog(dir.Sub("log"));
  EXPECT_NE(logs.find("[INFO][main] start agent success"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[INFO][main] stop agent.Signal: terminated\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[INFO][main] ticker: "), std::string::npos);
}

// Standard output is a pipe nobody reads (as in `agent | head -c 10` once head has
// ended): the agent runs on. SIGUSR1 and SIGUSR2 are logged and ignored; SIGHUP stops the
// agent like SIGTERM.
TEST(AgentCliTest, IgnoresSigpipeAndUserSignalsAndStopsOnHangup) {
  TempDir dir;
  WriteFile(dir.Sub("cfg.json"), QuietConfig(dir));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited by the child; its read end is closed at once
  ::close(fds[0]);
  const std::string fd = std::to_string(fds[1]);
  // The shell execs the agent with its stdout on the pipe's write end and then closes the extra
  // descriptor. With the read end already closed, any write to stdout meets a broken pipe.
  testing::Process agent({"/bin/sh", "-c", "exec \"$0\" -c \"$1\" >&" + fd + " " + fd + ">&-", Agent(), dir.Sub("cfg.json")},
                         dir.path());
  ::close(fds[1]);
  const auto log_has = [&](const std::string& text) { return testing::AgentLog(dir.Sub("log")).find(text) != std::string::npos; };
  // The wait also ends if the agent exits, so a crash fails quickly here instead of after 60
  // seconds.
  ASSERT_TRUE(testing::WaitFor([&] { return log_has("[INFO][main] start agent success") || agent.Wait(std::chrono::milliseconds(0)); },
                         std::chrono::seconds(60), std::chrono::milliseconds(50)));
  // Wait with a zero timeout only polls, and true here means the agent had already ended.
  ASSERT_FALSE(agent.Wait(std::chrono::milliseconds(0))) << "ended with " << agent.exit_code() << "\n" << agent.Stderr();

  agent.Signal(SIGUSR1);
  agent.Signal(SIGUSR2);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return log_has("[INFO][main] ignore signal: user defined signal 1\n") &&
               log_has("[INFO][main] ignore signal: user defined signal 2\n");
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)));
  // The agent must still be running half a second after both user signals.
  EXPECT_FALSE(agent.Wait(std::chrono::milliseconds(500))) << "ended with " << agent.exit_code();

  // SIGHUP must give the same orderly stop and exit status 0 as SIGTERM.
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.Wait(std::chrono::seconds(20)));
  EXPECT_EQ(agent.exit_code(), 0);
  const std::string err = agent.Stderr();
  const auto begin = err.find("[main] stop begin.Signal: hangup");
  const auto ok = err.find("[main] stopping agent ok");
  ASSERT_NE(begin, std::string::npos) << err;
  ASSERT_NE(ok, std::string::npos) << err;
  EXPECT_LT(begin, ok);
  const std::string logs = testing::AgentLog(dir.Sub("log"));
  EXPECT_NE(logs.find("[INFO][main] stop agent.Signal: hangup\n"), std::string::npos) << logs;
  size_t usr1 = 0;
  // Counts the occurrences by searching again from one past each match. Exactly one shows that
  // SIGUSR1 was logged once.
  for (size_t p = logs.find("user defined signal 1"); p != std::string::npos; p = logs.find("user defined signal 1", p + 1)) ++usr1;
  EXPECT_EQ(usr1, 1u);
}

}  // namespace
}  // namespace vexolt
