/*
 * Exercises the self-metrics against temporary /proc trees, fake and real command runners, and a
 * loopback HTTP server. AgentMetrics is checked with and without an updater pid, and with an empty
 * CPU table. AgentAddrResolution is checked against a 404 answer and against unreachable or
 * non-HTTP addresses. AgentRetry is checked with set counters. FilledDataMetrics runs real du on
 * spool directories, one of whose names holds shell syntax, and also covers a missing directory
 * and output with several lines.
 */
#include "agent/funcs/agent_metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/grpc/counters.h"
#include "testing/fake_runner.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::funcs {
namespace {

using testing::FakeRunner;

TEST(AgentMetricsTest, WithAndWithoutTheUpdater) {
  testing::TempDir self;
  // The second statm field counts resident pages; with 4096-byte pages, (3 << 20) / 4096 = 768
  // pages, reported as 3.
  testing::WriteFile(self.Sub("proc/100/statm"), "0 " + std::to_string((3 << 20) / sysconf(_SC_PAGESIZE)) + " 0\n");
  testing::WriteFile(self.Sub("proc/777/statm"), "0 " + std::to_string((5 << 20) / sysconf(_SC_PAGESIZE)) + " 0\n");
  common::FakeClock clock;
  ProcessCpuTable table;
  // These CPU values come back as 12.3 and 1.5 in the expectations below.
  table.addProcessStat(100, 12.34);
  table.addProcessStat(777, 1.5);

  FakeRunner none;
  testing::LogCapture log;
  ProcessEnv env{common::HostPaths::Rooted(self.path()), clock, none, 100};
  EXPECT_EQ(testing::UntaggedValues(AgentMetrics(env, table)), (std::vector<std::pair<std::string, double>>{
                                                  {"sys.host.agent.alive", 1},
                                                  {"sys.host.agent.cpu.usage", 12.3},
                                                  {"sys.host.agent.memory.used", 3}}));
  // A runner with no answers makes the updater lookup fail, and exactly one log line records it.
  EXPECT_EQ(log.Count("[funcs][AgentMetrics] get agent update pid failed: process not exist"), 1u);

  FakeRunner updater;
  // The pgrep command the lookup sends is matched exactly; its answer "777\n" selects the pid
  // whose table entry and statm give 1.5 and 5.
  updater.Answer("pgrep -f [a]gent-update/bin/agent-update", {absl::OkStatus(), false, "777\n"});
  ProcessEnv env2{common::HostPaths::Rooted(self.path()), clock, updater, 100};
  EXPECT_EQ(testing::UntaggedValues(AgentMetrics(env2, table)), (std::vector<std::pair<std::string, double>>{
                                                   {"sys.host.agent.alive", 1},
                                                   {"sys.host.agent.cpu.usage", 12.3},
                                                   {"sys.host.agent.memory.used", 3},
                                                   {"sys.host.agentupdate.cpu.usage", 1.5},
                                                   {"sys.host.agentupdate.memory.used", 5}}));

  // Before the sampler stored the agent: 0 with the table's line.
  ProcessCpuTable empty;
  // Index 1 is the agent's cpu.usage point.
  EXPECT_EQ(AgentMetrics(env, empty)[1].value(), 0);
  // The table logs its own line when the pid has no entry.
  EXPECT_EQ(log.Count("[funcs][getProcessStat] Pid is not existed.\n"), 1u);
}

// A one-shot HTTP server on 127.0.0.1 answering every request with 404.
class NotFoundServer {
 public:
  NotFoundServer() {
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread accepts a single connection, answers 404 and exits.
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)read(c, buf, sizeof buf);
      const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      (void)write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~NotFoundServer() {
    // Shutting down the socket wakes an accept that never got a request, so join cannot hang.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(AgentAddrResolutionTest, AnyAnswerCountsAsReachable) {
  {
    NotFoundServer server;
    // A 404 still counts as an answer, so the point is 0.
    const auto points = AgentAddrResolution("http://127.0.0.1:" + std::to_string(server.port()) + "/plugin.tar.gz");
    EXPECT_EQ(testing::UntaggedValues(points), (std::vector<std::pair<std::string, double>>{{"sys.host.agent.addr.resolution", 0}}));
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  for (const std::string& url : {closed, std::string("http://no-such-host.invalid/x"), std::string("file:///etc/passwd"),
                                 std::string("")}) {
    EXPECT_EQ(AgentAddrResolution(url)[0].value(), 1) << url;
  }
}

TEST(AgentRetryTest, ReportsBothCounters) {
  grpc::TransferCounters counters;
  counters.TransferRetryNum = 4;
  counters.TransferGrayRetryNum = 1;
  EXPECT_EQ(testing::UntaggedValues(AgentRetry(counters)),
            (std::vector<std::pair<std::string, double>>{{"sys.host.agent.retry", 4}, {"sys.host.agent.gray.retry", 1}}));
}

void WriteBytes(const std::string& path, size_t n) { testing::WriteFile(path, std::string(n, 'x')); }

TEST(FilledDataMetricsTest, SpoolVolumeInWholeMebibytes) {
  plugins::SystemCommandRunner runner;
  testing::TempDir dir;
  struct Case {
    std::string name;  // directory name, relative to dir
    size_t bytes;
    double want;
  };
  // 3 << 20 bytes is exactly 3 MiB; 3 << 19 bytes is 1.5 MiB, which truncates to 1.
  const Case cases[] = {
      {"three", 3u << 20, 3},
      {"one-and-a-half", 3u << 19, 1},
      // A name with a blank, quotes and a command: measured as a name, nothing run.
      {"spool dir 'x\"; touch PWNED; echo \"", 3u << 20, 3},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Sub(c.name);
    std::filesystem::create_directories(path);
    // du counts the directory itself too (a few KiB), well below the next MiB.
    WriteBytes(path + "/1700000000", c.bytes);
    const auto points = FilledDataMetrics(runner, path);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].metric(), "sys.host.filled.data.volume");
    EXPECT_EQ(points[0].value(), c.want) << c.name;
  }
  // The file must be absent both in the temporary directory and in the working directory, where an
  // unquoted command would have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("PWNED")));
  EXPECT_FALSE(std::filesystem::exists("PWNED"));
}

TEST(FilledDataMetricsTest, MissingDirectoryAndUnparsableOutput) {
  testing::LogCapture log;
  FakeRunner runner;
  // FakeRunner records every command, so an empty record proves that a missing directory runs
  // nothing.
  EXPECT_EQ(FilledDataMetrics(runner, "/nonexistent/spool")[0].value(), 0);
  EXPECT_TRUE(runner.Seen().empty());  // no command for a missing directory

  // Sub-directories: du prints one line each, which is not one number.
  plugins::SystemCommandRunner real;
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("spool/sub"));
  EXPECT_EQ(FilledDataMetrics(real, dir.Sub("spool"))[0].value(), 0);
  // The parse failure is logged exactly once.
  EXPECT_EQ(log.Count("[funcs][ProcessMetrics] strconv.ParseFloat failed: "), 1u) << log.Text();
}

}  // namespace
}  // namespace vexolt::funcs
