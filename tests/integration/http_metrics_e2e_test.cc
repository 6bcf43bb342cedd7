// A real Prometheus server on loopback scrapes the metrics route and reports the target up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/funcs/registry.h"
#include "agent/http/metrics.h"
#include "agent/http/router.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;

// Serves a router over plain HTTP/1.1 on 127.0.0.1, one connection at a time, each closed
// after its answer. Enough for a scraper; every socket wait is bounded.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(const http::Router& router) : router_(router) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      pthread_setname_np(pthread_self(), "tiny-http");
      Loop(st);
    });
  }
  ~TinyHttpServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Serve(c);
      close(c);
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    http::Request req;
    size_t sp1 = in.find(' ');
    size_t sp2 = in.find(' ', sp1 + 1);
    size_t eol = in.find("\r\n");
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    req.method = in.substr(0, sp1);
    std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    for (size_t pos = eol + 2; pos < in.size();) {
      size_t end = in.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      std::string line = in.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = end + 2;
    }
    http::Response r = router_.Dispatch(req);
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                  r.status, r.content_type, r.body.size());
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    served_.fetch_add(1);
  }

  const http::Router& router_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::jthread thread_;
};

// The value of the first series of an instant query, or "" while there is none.
std::string QueryValue(int prom_port, const std::string& expr) {
  std::string text = testing::HttpGet(fmt::format("http://127.0.0.1:{}/api/v1/query?query={}", prom_port, expr));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return "";
  const auto& res = j["data"]["result"];
  if (!res.is_array() || res.empty()) return "";
  return res[0]["value"][1].get<std::string>();
}

TEST(HttpMetricsE2ETest, PrometheusScrapesTheRoute) {
  const std::string prom = "/usr/bin/prometheus";
  if (!std::filesystem::exists(prom)) GTEST_SKIP() << "prometheus not installed (package prometheus)";

  funcs::Registry registry;
  http::RegisterPublishedGauges(registry);
  registry.AddHostGauge("cpu_usage", "node cpu usage").Add({{"cpu", "cpu-total"}}).Set(42.5);
  http::Router router;
  http::AddMetricsRoute(router, http::MetricsDeps{registry, common::HostPaths{}});
  TinyHttpServer server(router);
  ASSERT_GT(server.port(), 0);

  testing::TempDir dir;
  const int prom_port = testing::FreePort();
  testing::WriteFile(dir.Sub("prometheus.yml"), fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: agent
    metrics_path: /api/metrics
    static_configs:
      - targets: ['127.0.0.1:{}']
)", server.port()));
  testing::Process p({prom, "--config.file=" + dir.Sub("prometheus.yml"), "--storage.tsdb.path=" + dir.Sub("tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                     dir.path());

  std::string up, cpu;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    up = QueryValue(prom_port, "up");
    cpu = QueryValue(prom_port, "sys_host_cpu_usage");
    if (up == "1" && !cpu.empty()) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(up, "1") << "served " << server.served() << "\n" << p.Stderr().substr(0, 4000);
  EXPECT_EQ(cpu, "42.5");
  EXPECT_GE(server.served(), 1);
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.Wait(20s));
}

}  // namespace
}  // namespace vexolt
