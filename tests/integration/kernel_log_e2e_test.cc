// The built agent with a real upstream handing out kernel-log keywords: the hbs it finds in
// ZooKeeper answers KernelLogConf, a test system log is written, rotated by move, and the
// agent restarted; the kernel.log points arrive with the keyword's tag, one 1 per matching
// line and a 0 for a keyword without matches, and a restart does not report old lines again.

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sink/sink_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/zk_server.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitFor;

// A classic system-log header for Unix time t in local time, the day padded with a blank.
std::string Header(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

struct Counts {
  std::map<std::string, int> ones;   // per tag: points of value 1
  std::map<std::string, int> zeros;  // per tag: points of value 0
};

Counts KernelLogPoints(const sink::SinkServer& sink, int interval) {
  Counts c;
  for (const auto& req : sink.UpdateRequests()) {
    for (const auto& p : req.metricvalues()) {
      if (p.metric() != "sys.host.kernel.log") continue;
      EXPECT_EQ(p.endpoint(), "127.0.0.2");
      EXPECT_EQ(p.metrictype(), "gauge");
      EXPECT_EQ(p.frequency(), interval);
      (p.value() == 1 ? c.ones : c.zeros)[p.tags()]++;
      EXPECT_TRUE(p.value() == 0 || p.value() == 1) << p.value();
    }
  }
  return c;
}

// The agent's log lines about the kernel-log monitor, for failure messages.
std::string KlogLog(const TempDir& dir) {
  std::string out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir.Sub("log"), ec)) {
    if (e.path().filename().string().rfind("tessaro_", 0) != 0) continue;
    std::ifstream in(e.path());
    std::string l;
    while (std::getline(in, l)) {
      if (l.find("KernelLog") != std::string::npos || l.find("Klog") != std::string::npos ||
          l.find("klog") != std::string::npos || l.find("[sys][") != std::string::npos) {
        out += l + "\n";
      }
    }
  }
  return out;
}

TEST(KernelLogE2ETest, KeywordsFromHbsMatchesAcrossRotationAndRestart) {
  testing::ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  auto keywords = sink::ParseKlogConfText("1 EXT4-fs error ext4\n2 Out of memory oom\n");
  ASSERT_TRUE(keywords.ok());
  sink.SetKlogConfs(*keywords);
  auto client = testing::ZkClient::Connect(zk.connect_string());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Create("/e2e/hbs/one", testing::NameNodeData("127.0.0.1", static_cast<uint32_t>(sink.port())))
                  .ok());

  TempDir dir;
  const std::string messages = dir.Sub("syslog/messages");
  constexpr int kInterval = 2;
  testing::WriteFile(dir.Sub("cfg.json"), R"({
    "ip": "127.0.0.2",
    "zk": ")" + zk.connect_string() + R"(",
    "heartbeat": {"ns": "/e2e/hbs", "timeout": 5, "alive_interval": 60},
    "transfer": {"enabled": true, "addr": ")" + sink.address() + R"(", "timeout": 5, "interval": )" +
                                                std::to_string(kInterval) + R"(},
    "log": {"logdir": ")" + dir.Sub("log") + R"(", "loglevel": "DEBUG"},
    "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
    "klog": {"path": ")" + messages + R"("}
  })");

  // Lines an hour old, a minute apart, so every one has a time of its own.
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() -
              3600;
  auto line = [&](const std::string& program, const std::string& message) {
    t += 60;
    return Header(t) + " e2e-host " + program + " " + message + "\n";
  };
  std::string text = line("kernel:", "[  10.000001] EXT4-fs error (device sda1): ext4_find_entry");
  text += line("sshd[42]:", "Out of memory is not a kernel line here");
  text += line("kernel:", "[  11.500000] e1000e eth0: NIC Link is Up");
  text += line("kernel:", "[  12.250000] EXT4-fs error (device sda1): ext4_lookup");
  testing::WriteFile(messages, text);

  const std::vector<std::string> argv = {testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")};
  auto agent = std::make_unique<testing::Process>(argv, dir.path());
  ASSERT_TRUE(sink.WaitForKlogConfCalls(1, 60s)) << agent->Stderr();
  ASSERT_TRUE(WaitFor(
      [&] {
        Counts c = KernelLogPoints(sink, kInterval);
        return c.ones["type=ext4"] >= 2 && c.zeros["type=oom"] >= 1;
      },
      60s))
      << agent->Stderr() << KlogLog(dir);

  // Rotation by move: the new file is read from its start.
  std::filesystem::rename(messages, messages + ".1");
  testing::WriteFile(messages, line("kernel:", "[  20.000000] Out of memory: Killed process 4242 (java)"));
  ASSERT_TRUE(WaitFor([&] { return KernelLogPoints(sink, kInterval).ones["type=oom"] >= 1; }, 60s));
  // Silent cycles report the keyword with 0.
  const int ext4_zeros = KernelLogPoints(sink, kInterval).zeros["type=ext4"];
  ASSERT_TRUE(WaitFor([&] { return KernelLogPoints(sink, kInterval).zeros["type=ext4"] > ext4_zeros; }, 60s));

  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(20s));
  EXPECT_EQ(agent->exit_code(), 0);

  // Restart: the old lines are not reported again, except the one whose time the record
  // holds (a line of the same second may have come after it); a new line is.
  Append(messages, line("kernel:", "[  30.000000] Out of memory: Killed process 77 (cc1plus)"));
  Append(messages, line("kernel:", "[  31.000000] EXT4-fs error (device sdb1): ext4_readdir"));
  const int64_t calls = sink.KlogConfCalls();
  agent = std::make_unique<testing::Process>(argv, dir.path());
  ASSERT_TRUE(sink.WaitForKlogConfCalls(calls + 1, 60s));
  ASSERT_TRUE(WaitFor(
      [&] {
        Counts c = KernelLogPoints(sink, kInterval);
        return c.ones["type=ext4"] >= 3 && c.ones["type=oom"] >= 3;
      },
      60s))
      << agent->Stderr() << KlogLog(dir);
  // One more collection, so a late duplicate would show.
  const int64_t updates = sink.UpdateCalls();
  ASSERT_TRUE(sink.WaitForUpdateCalls(updates + 2, 60s));
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(20s));

  Counts c = KernelLogPoints(sink, kInterval);
  EXPECT_EQ(c.ones["type=ext4"], 3);  // two before the restart, one after
  EXPECT_EQ(c.ones["type=oom"], 3);   // the rotated line, again at the restart (its time is the record's), the new one
  EXPECT_EQ(c.ones.size(), 2u);
  EXPECT_EQ(testing::ReadFile(dir.Sub("log/kernel.record")), std::to_string(t));
}

}  // namespace
}  // namespace vexolt
