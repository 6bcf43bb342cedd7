// A real Prometheus server on loopback scrapes the built agent's metrics route.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sink/sink_server.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;

// The value of the first series of an instant query, or "" while there is none.
std::string QueryValue(int prom_port, const std::string& expr) {
  std::string text = testing::HttpGet(fmt::format("http://127.0.0.1:{}/api/v1/query?query={}", prom_port, expr));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return "";
  const auto& res = j["data"]["result"];
  if (!res.is_array() || res.empty()) return "";
  return res[0]["value"][1].get<std::string>();
}

TEST(HttpMetricsE2ETest, PrometheusScrapesTheAgent) {
  const std::string prom = "/usr/bin/prometheus";
  if (!std::filesystem::exists(prom)) GTEST_SKIP() << "prometheus not installed (package prometheus)";

  // The built agent with its HTTP API on and the CPU group every second, sending to a sink
  // (collection runs only while transfer is on).
  sink::SinkOptions sink_options;
  sink_options.keep_requests = false;
  sink::SinkServer sink(sink_options);
  ASSERT_TRUE(sink.Start().ok());
  testing::TempDir dir;
  const int agent_port = testing::FreePort();
  testing::WriteFile(dir.Sub("cfg.json"), fmt::format(R"({{
    "ip": "127.0.0.2",
    "transfer": {{"enabled": true, "addr": "127.0.0.1:{}", "timeout": 5, "interval": 1}},
    "interval": {{"cpu": 1, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60}},
    "log": {{"logdir": "{}", "loglevel": "INFO"}},
    "http": {{"enabled": true, "listen_port": {}}},
    "resend": {{"enabled": false, "datadir": "{}"}}
  }})",
                                                      sink.port(), dir.Sub("log"), agent_port, dir.Sub("spool")));
  testing::Process agent({testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")}, dir.path());

  const int prom_port = testing::FreePort();
  testing::WriteFile(dir.Sub("prometheus.yml"), fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: agent
    metrics_path: /api/metrics
    static_configs:
      - targets: ['127.0.0.1:{}']
)", agent_port));
  testing::Process p({prom, "--config.file=" + dir.Sub("prometheus.yml"), "--storage.tsdb.path=" + dir.Sub("tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                     dir.path());

  // Up, the host CPU gauge the collector sets, and the standard process metrics.
  std::string up, cpu, rss;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    up = QueryValue(prom_port, "up");
    cpu = QueryValue(prom_port, "sys_host_cpu_usage");
    rss = QueryValue(prom_port, "process_resident_memory_bytes");
    if (up == "1" && !cpu.empty() && !rss.empty()) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(up, "1") << "agent:\n" << agent.Stderr().substr(0, 4000) << "\nprometheus:\n" << p.Stderr().substr(0, 4000);
  ASSERT_FALSE(cpu.empty()) << testing::AgentLog(dir.Sub("log")).substr(0, 4000);
  EXPECT_GE(std::stod(cpu), 0.0);
  EXPECT_LE(std::stod(cpu), 100.0);
  ASSERT_FALSE(rss.empty());
  EXPECT_GT(std::stod(rss), 1e6);
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.Wait(20s));
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait(20s));
  EXPECT_EQ(agent.exit_code(), 0);
}

}  // namespace
}  // namespace vexolt
