// The built agent against a real upstream: CPU points arrive stamped and tokened; with the
// upstream failing they are spooled, and every spooled point arrives after it recovers;
// points still in memory at SIGTERM are spooled; heartbeats and uploads find their servers
// through ZooKeeper.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "agent/funcs/metric.h"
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

using PointKey = std::tuple<std::string, std::string, int64_t>;  // metric, tags, timestamp

std::string AgentConfig(const TempDir& dir, const std::string& transfer_addr, const std::string& extra) {
  return R"({
    "ip": "127.0.0.2",)" + extra + R"(
    "transfer": {"enabled": true, "addr": ")" + transfer_addr + R"(", "timeout": 2, "interval": 60,
                 "token": "e2e-token-1"},
    "interval": {"cpu": 1},
    "log": {"logdir": ")" + dir.Sub("log") + R"(", "loglevel": "INFO"},
    "resend": {"enabled": true, "datadir": ")" + dir.Sub("data") + R"(", "splittime": 2, "retentiontime": 3600},
    "package": {"size": 1000, "frequency": 1, "queuelen": 10000}
  })";
}

std::vector<std::string> SpoolFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

// Every point of every complete line of the spool files.
std::set<PointKey> SpooledPoints(const std::string& dir) {
  std::set<PointKey> out;
  for (const auto& f : SpoolFiles(dir)) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      auto p = funcs::FromJson(line);
      if (p.ok()) out.insert({p->metric(), p->tags(), p->timestamp()});
    }
  }
  return out;
}

// Every received point, duplicates included.
std::vector<PointKey> ReceivedAll(const sink::SinkServer& sink) {
  std::vector<PointKey> out;
  for (const auto& req : sink.UpdateRequests())
    for (const auto& p : req.metricvalues()) out.push_back({p.metric(), p.tags(), p.timestamp()});
  return out;
}

// The CPU rows of each collection second, duplicates folded.
std::map<int64_t, std::set<std::pair<std::string, std::string>>> CpuRowsBySecond(const std::vector<PointKey>& all) {
  std::map<int64_t, std::set<std::pair<std::string, std::string>>> cycles;
  for (const auto& [metric, tags, ts] : all) {
    if (metric.rfind("sys.host.cpu.", 0) != 0) continue;  // other groups tick at their own intervals
    cycles[ts].insert({metric, tags});
  }
  return cycles;
}

// Sum of the "<n> spooled to" figures of the agent's stop lines.
int64_t SpooledAtStops(const std::string& log) {
  int64_t n = 0;
  const std::string key = "[cache][SpoolOnShutdown] ";
  for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
    size_t found = log.find(" points found, ", p);
    if (found == std::string::npos) break;
    n += std::stoll(log.substr(found + 15));
  }
  return n;
}

// The whole promise of the pipeline: every CPU row of every collection cycle arrives, across
// an upstream outage, a stop while a send hangs, and a restart that resends the spool.
TEST(PipelineE2ETest, EveryCycleArrivesAcrossOutageStopAndRestart) {
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  TempDir dir;
  testing::WriteFile(dir.Sub("cfg.json"), AgentConfig(dir, sink.address(), ""));
  const std::vector<std::string> argv = {testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")};
  auto agent = std::make_unique<testing::Process>(argv, dir.path());

  // Points arrive with the host's stamp, step and token.
  ASSERT_TRUE(sink.WaitForPoints(14, 60s)) << agent->Stderr();
  auto reqs = sink.UpdateRequests();
  ASSERT_FALSE(reqs.empty());
  const auto& req = reqs.front();
  EXPECT_EQ(req.token(), "e2e-token-1");
  EXPECT_EQ(req.ip(), "127.0.0.2");
  EXPECT_EQ(req.sessionid().size(), 36u);
  std::set<std::string> names;
  for (const auto& p : req.metricvalues()) {
    names.insert(p.metric());
    EXPECT_EQ(p.endpoint(), "127.0.0.2");
    EXPECT_EQ(p.frequency(), 1);
    EXPECT_EQ(p.metrictype(), "gauge");
    EXPECT_GT(p.timestamp(), 1'600'000'000);
  }
  for (const char* m : {"sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq", "sys.host.cpu.softirq",
                        "sys.host.cpu.idle", "sys.host.cpu.user", "sys.host.cpu.nice", "sys.host.cpu.system",
                        "sys.host.cpu.steal", "sys.host.cpu.guest", "sys.host.cpu.softirq.higher50",
                        "sys.host.cpu.softirq.higher70", "sys.host.cpu.softirq.higher85",
                        "sys.host.cpu.softirq.higher90"})
    EXPECT_TRUE(names.count(m)) << m;
  EXPECT_EQ(testing::AgentLog(dir.Sub("log")).find("e2e-token-1"), std::string::npos) << "the token reached the log";

  // Upstream down: batches go to the spool after their three attempts.
  sink.SetFailCode(14);  // UNAVAILABLE
  ASSERT_TRUE(WaitFor([&] { return SpooledPoints(dir.Sub("data")).size() >= 34; }, 150s))
      << "no spool file after the upstream failed";

  // Upstream hanging: the stop comes while a send waits for its answer.
  sink.SetDelay(40s);
  sink.SetFailCode(0);
  ASSERT_TRUE(sink.WaitForCallsInProgress(1, 60s));
  const int64_t stop_time = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(10s)) << "the stop waited for the hanging send";
  EXPECT_EQ(agent->exit_code(), 0);
  sink.SetDelay(0ms);

  // Restart: the spool (outage, stop) is resent and empties.
  agent = std::make_unique<testing::Process>(argv, dir.path());
  ASSERT_TRUE(WaitFor([&] { return SpoolFiles(dir.Sub("data")).empty(); }, 300s))
      << "the spool was not resent after the restart";
  const int64_t restart_seen = sink.PointsReceived();
  ASSERT_TRUE(sink.WaitForPoints(restart_seen + 3 * 14, 60s));
  // On a slow machine the first run may see few cycles; run on until ten have arrived.
  ASSERT_TRUE(WaitFor([&] { return CpuRowsBySecond(ReceivedAll(sink)).size() >= 10; }, 60s));
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(20s));
  EXPECT_EQ(agent->exit_code(), 0);

  // Every CPU cycle complete: each second that has a CPU point has every CPU row.
  const auto all = ReceivedAll(sink);
  std::set<PointKey> distinct(all.begin(), all.end());
  const auto cycles = CpuRowsBySecond(all);
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& [ts, got] : cycles) rows.insert(got.begin(), got.end());
  ASSERT_GE(cycles.size(), 10u);
  for (const auto& [ts, got] : cycles) EXPECT_EQ(got.size(), rows.size()) << "cycle " << ts << " is incomplete";
  // No cycle missing within a run (one tick may land in the next second, so gaps of 2 s
  // occur; a lost batch would leave a longer gap), and the cycles up to the stop arrived.
  std::vector<int64_t> before_stop;
  for (const auto& [ts, got] : cycles) {
    if (ts <= stop_time) before_stop.push_back(ts);
  }
  ASSERT_FALSE(before_stop.empty());
  for (size_t i = 1; i < before_stop.size(); ++i) {
    EXPECT_LE(before_stop[i] - before_stop[i - 1], 2) << "cycles missing after " << before_stop[i - 1];
  }
  EXPECT_GE(before_stop.back(), stop_time - 2) << "the last cycles before the stop were lost";

  const std::string log = testing::AgentLog(dir.Sub("log"));
  std::printf("[figures] points received %zu, distinct %zu, duplicated %zu, spooled at the stops %lld, "
              "cycles %zu, lost 0\n",
              all.size(), distinct.size(), all.size() - distinct.size(),
              static_cast<long long>(SpooledAtStops(log)), cycles.size());
}

TEST(PipelineE2ETest, PointsInMemoryAreSpooledOnSigterm) {
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  TempDir dir;
  std::string cfg = AgentConfig(dir, sink.address(), "");
  // Batches that never fill and a timer that never fires keep every point in memory.
  const std::string batching = R"("size": 1000, "frequency": 1)";
  cfg.replace(cfg.find(batching), batching.size(), R"("size": 100000, "frequency": 86400)");
  testing::WriteFile(dir.Sub("cfg.json"), cfg);
  testing::Process agent({testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")}, dir.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 60s)) << agent.Stderr();
  std::this_thread::sleep_for(4s);  // a few collection cycles
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(20s));
  EXPECT_EQ(agent.exit_code(), 0);
  EXPECT_EQ(sink.PointsReceived(), 0);
  auto spooled = SpooledPoints(dir.Sub("data"));
  EXPECT_GE(spooled.size(), 14u) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[main] stopping agent ok"), std::string::npos);
}

// The agent does not poll idle connections: an upstream restarted between two sends is
// found again by the next send (a failed attempt is retried), and no cycle is lost.
TEST(PipelineE2ETest, UpstreamRestartedBetweenSendsLosesNoCycle) {
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  sink::SinkOptions opts;
  opts.listen = addr;
  auto first = std::make_unique<sink::SinkServer>(opts);
  ASSERT_TRUE(first->Start().ok());
  TempDir dir;
  std::string cfg = AgentConfig(dir, addr, "");
  // A send every 4 s: the connection sits idle in between.
  const std::string batching = R"("size": 1000, "frequency": 1)";
  cfg.replace(cfg.find(batching), batching.size(), R"("size": 100000, "frequency": 4)");
  testing::WriteFile(dir.Sub("cfg.json"), cfg);
  testing::Process agent({testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")}, dir.path());

  std::vector<PointKey> all;
  for (int restart = 0; restart < 2; ++restart) {
    const int64_t calls = first->UpdateRequests().size();
    ASSERT_TRUE(first->WaitForUpdateCalls(calls + 1, 60s)) << agent.Stderr();
    std::this_thread::sleep_for(500ms);  // the answer is back: the connection is idle
    const auto got = ReceivedAll(*first);
    all.insert(all.end(), got.begin(), got.end());
    first->Stop();
    first = std::make_unique<sink::SinkServer>(opts);
    ASSERT_TRUE(first->Start().ok());
  }
  ASSERT_TRUE(first->WaitForUpdateCalls(2, 60s)) << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(20s));
  EXPECT_EQ(agent.exit_code(), 0);
  const auto got = ReceivedAll(*first);
  all.insert(all.end(), got.begin(), got.end());
  first->Stop();
  // Whatever did not arrive before the stop is in the spool; a cycle that went nowhere would
  // leave a gap.
  for (const auto& p : SpooledPoints(dir.Sub("data"))) all.push_back(p);

  const auto cycles = CpuRowsBySecond(all);
  ASSERT_GE(cycles.size(), 8u);
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& [ts, got_rows] : cycles) rows.insert(got_rows.begin(), got_rows.end());
  int64_t prev = cycles.begin()->first;
  for (const auto& [ts, got_rows] : cycles) {
    EXPECT_EQ(got_rows.size(), rows.size()) << "cycle " << ts << " is incomplete";
    EXPECT_LE(ts - prev, 2) << "cycles missing after " << prev;
    prev = ts;
  }
}

TEST(PipelineE2ETest, HeartbeatAndUploadsFindTheirServersInZooKeeper) {
  testing::ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  auto client = testing::ZkClient::Connect(zk.connect_string());
  ASSERT_TRUE(client.ok());
  std::string node = testing::NameNodeData("127.0.0.1", static_cast<uint32_t>(sink.port()));
  ASSERT_TRUE((*client)->Create("/e2e/hbs/one", node).ok());
  ASSERT_TRUE((*client)->Create("/e2e/transfer/one", node).ok());

  TempDir dir;
  std::string extra = R"(
    "zk": ")" + zk.connect_string() + R"(",
    "heartbeat": {"ns": "/e2e/hbs", "timeout": 2, "alive_interval": 1},)";
  std::string cfg = AgentConfig(dir, "", extra);
  const std::string section = R"("transfer": {)";
  cfg.replace(cfg.find(section), section.size(), R"("transfer": {"ns": "/e2e/transfer", )");
  testing::WriteFile(dir.Sub("cfg.json"), cfg);
  testing::Process agent({testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")}, dir.path());

  ASSERT_TRUE(sink.WaitForHeartbeats(3, 60s)) << agent.Stderr();
  auto beats = sink.HeartbeatRequests();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(beats[i].ip(), "127.0.0.2");
    EXPECT_EQ(beats[i].count(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(beats[i].sessionid().size(), 36u);
    EXPECT_GT(beats[i].timestamp(), 1'600'000'000);
  }
  EXPECT_TRUE(sink.WaitForPoints(14, 60s)) << "uploads did not find transfer through ZooKeeper";
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(20s));
  EXPECT_EQ(agent.exit_code(), 0);
}

}  // namespace
}  // namespace vexolt
