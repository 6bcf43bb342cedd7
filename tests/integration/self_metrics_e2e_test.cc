// The built agent reports on itself: alive, its own CPU and memory, its upload retries after
// an upstream outage, and the volume of a spool directory whose name holds a blank and quotes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sink/sink_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The values received per metric, in the order of their timestamps: points spooled during
// the outage are resent after newer ones have arrived directly.
std::map<std::string, std::vector<double>> Values(const sink::SinkServer& sink) {
  std::map<std::string, std::vector<std::pair<int64_t, double>>> stamped;
  for (const auto& req : sink.UpdateRequests()) {
    for (const auto& p : req.metricvalues()) stamped[p.metric()].emplace_back(p.timestamp(), p.value());
  }
  std::map<std::string, std::vector<double>> out;
  for (auto& [metric, points] : stamped) {
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [ts, value] : points) out[metric].push_back(value);
  }
  return out;
}

TEST(SelfMetricsE2ETest, AgentReportsOnItself) {
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  sink.SetFailCode(14);  // UNAVAILABLE: every batch is retried, then spooled

  TempDir dir;
  const std::string spool = dir.Sub("spool 'dir\" x");
  std::filesystem::create_directories(spool);
  // Something beside the spool files, so the volume is a few whole MiB.
  testing::WriteFile(spool + "/operator-notes.bin", std::string((3 << 20) + 4096, 'n'));

  testing::WriteFile(dir.Sub("cfg.json"), fmt::format(R"({{
    "ip": "127.0.0.2",
    "transfer": {{"enabled": true, "addr": "{}", "timeout": 2, "interval": 1}},
    "interval": {{"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 1}},
    "log": {{"logdir": "{}", "loglevel": "INFO"}},
    "resend": {{"enabled": true, "datadir": {}, "splittime": 2, "retentiontime": 3600}},
    "package": {{"size": 1000, "frequency": 1, "queuelen": 10000}}
  }})", sink.address(), dir.Sub("log"), nlohmann::json(spool).dump()));
  testing::Process agent({testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")}, dir.path());

  // Some batches fail all three attempts; then the upstream recovers.
  const auto outage_end = std::chrono::steady_clock::now() + 60s;
  while (sink.UpdateCalls() < 6 && std::chrono::steady_clock::now() < outage_end) std::this_thread::sleep_for(100ms);
  ASSERT_GE(sink.UpdateCalls(), 6) << agent.Stderr();
  sink.SetFailCode(0);

  // Until the retries of a whole failed batch and the spool volume have been reported. A
  // sample taken between a batch's first and second retry says 1, and it may be the newest
  // one for a while: the next sample waits for the next cycle.
  std::map<std::string, std::vector<double>> v;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto reported = [&] {
    v = Values(sink);
    const auto& retry = v["sys.host.agent.retry"];
    const auto& volume = v["sys.host.filled.data.volume"];
    return !retry.empty() && retry.back() >= 2 && !volume.empty() && !v["sys.host.agent.alive"].empty();
  };
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(reported()) << agent.Stderr();

  for (double alive : v["sys.host.agent.alive"]) EXPECT_EQ(alive, 1);
  ASSERT_FALSE(v["sys.host.agent.cpu.usage"].empty());
  for (double cpu : v["sys.host.agent.cpu.usage"]) EXPECT_GE(cpu, 0);
  ASSERT_FALSE(v["sys.host.agent.memory.used"].empty());
  EXPECT_GT(v["sys.host.agent.memory.used"].back(), 0);  // resident MiB of a running agent
  // Two failed attempts' retries per batch of the outage, at least.
  EXPECT_GE(v["sys.host.agent.retry"].back(), 2);
  EXPECT_EQ(v["sys.host.agent.gray.retry"].back(), 0);
  // 3 MiB of notes plus a few KiB of spool: 3 whole MiB, measured in the oddly named directory.
  EXPECT_EQ(v["sys.host.filled.data.volume"].back(), 3);
  // No updater on this machine: three agent points per cycle, no updater points.
  EXPECT_TRUE(v["sys.host.agentupdate.cpu.usage"].empty());
}

}  // namespace
}  // namespace vexolt
