// The built agent's HTTP API over real sockets: the two listeners, the route table, the
// loopback-only routes, reload, start-up failures, update mode and a slow client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sink/sink_server.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;
using Answer = testing::HttpAnswer;
using testing::Fetch;
using testing::TempDir;
using testing::WaitFor;

// Settings that vary between tests. A port of 0 makes StartAgent pick a free one, an empty sink
// turns transfer off in AgentConfig, and http false turns the HTTP server off.
struct ConfigArgs {
  std::string ip = "127.0.0.2";
  int port = 0;
  bool http = true;
  std::string level = "INFO";
  std::string sink;
};

// Renders the agent's JSON config, where doubled braces are literal braces for fmt. Every
// collector interval is 60 so collection stays quiet during a test, resend is off, and transfer
// carries a token that the config route is checked never to show.
std::string AgentConfig(const TempDir& dir, const ConfigArgs& a) {
  return fmt::format(R"({{
    "ip": "{}",
    "transfer": {{"enabled": {}, "addr": "{}", "timeout": 2, "interval": 1, "token": "tok-secret"}},
    "interval": {{"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60}},
    "log": {{"logdir": "{}", "loglevel": "{}"}},
    "http": {{"enabled": {}, "listen_port": {}}},
    "resend": {{"enabled": false, "datadir": "{}"}},
    "package": {{"size": 1000, "frequency": 1, "queuelen": 10000}}
  }})",
                     a.ip, a.sink.empty() ? "false" : "true", a.sink, dir.Sub("log"), a.level, a.http ? "true" : "false", a.port, dir.Sub("spool"));
}

// A raw connection that sends part of a request header and then nothing.
class SlowClient {
 public:
  // Sends 22 bytes to the loopback listener: a request line and the start of a Host header with no
  // blank line after it, so the server waits for the rest. ok_ is true only if connect succeeds
  // and all 22 bytes go out; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
  SlowClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          ::send(fd_, "GET /api HTTP/1.1\r\nHos", 22, MSG_NOSIGNAL) == 22;
  }
  // Closing the socket ends the stalled request when the client leaves scope.
  ~SlowClient() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// StartAgent must run before Local, Host or ListeningLine, since they read the port kept in args_.
// Each test's agent, config and log live in dir_.
class HttpApiTest : public ::testing::Test {
 protected:
  // Keeps the args with the port filled in, writes cfg.json and launches the agent. Later rewrites
  // of cfg.json start from args_, so a reload keeps the same port.
  void StartAgent(ConfigArgs a) {
    args_ = a;
    if (args_.port == 0) args_.port = testing::FreePort();
    testing::WriteFile(dir_.Sub("cfg.json"), AgentConfig(dir_, args_));
    agent_ = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::BinaryPath("agent"), "-c", dir_.Sub("cfg.json")}, dir_.path());
  }
  // Local targets the loopback listener, Host the listener on the configured ip. Both share one
  // port.
  std::string Local(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", args_.port, path); }
  std::string Host(const std::string& path) const { return fmt::format("http://127.0.0.2:{}{}", args_.port, path); }
  std::string ListeningLine() const {
    return fmt::format("[INFO][http][StartHttp] http listening 127.0.0.2:{} 127.0.0.1:{}", args_.port, args_.port);
  }

  TempDir dir_;
  ConfigArgs args_;
  std::unique_ptr<testing::Process> agent_;
};

TEST_F(HttpApiTest, RoutesOnBothListeners) {
  StartAgent({});
  ASSERT_TRUE(agent_->WaitForOutput(ListeningLine(), 60s)) << agent_->Stderr();
  // The log line can come before the routes answer, so poll until /api gives 200.
  ASSERT_TRUE(WaitFor([&] { return Fetch("GET", Local("/api")).status == 200; }, 30s)) << agent_->Stderr();

  const std::string json = "application/json; charset=utf-8", text = "text/plain; charset=utf-8";
  // One row per request. An empty content_type or location skips that check, and body_prefix is
  // matched at the start of the body.
  struct Case {
    std::string method;
    std::string url;
    long status;
    std::string content_type;
    std::string body_prefix;
    std::string location;
  } cases[] = {
      {"GET", Host("/api"), 200, json, R"({"/api/config":"查看配置文件",)", ""},
      {"GET", Local("/api/version"), 200, json, R"({"commitNo":")", ""},
      {"GET", Host("/api/config"), 200, json, R"({"ip":"127.0.0.2","zk":"",)", ""},
      {"GET", Host("/api/stats"), 200, json, R"({"buildin":{)", ""},
      {"GET", Local("/api/dbmodel"), 200, json, R"("No this Map")", ""},
      {"GET", Host("/api/dbmodel?type=ProcStat"), 200, json, "[", ""},
      {"GET", Local("/api/dbmodel?type=disk_stats"), 200, json, "{", ""},
      {"GET", Local("/api/"), 301, "", "", "/api"},
      {"GET", Host("/debug/transferAddr"), 404, text, "404 page not found", ""},
      {"POST", Local("/api/stats"), 404, text, "404 page not found", ""},
      {"GET", Host("/debug/test?type=/nope"), 403, text, "403", ""},
      {"GET", Host("/api/reload"), 403, text, "403", ""},
      {"GET", Local("/debug/test?type=/changed"), 200, json, R"("/changed")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Answer a = Fetch(c.method, c.url);
    EXPECT_EQ(a.status, c.status);
    if (!c.content_type.empty()) {
      EXPECT_EQ(a.content_type, c.content_type);
    }
    EXPECT_TRUE(a.body.starts_with(c.body_prefix)) << a.body;
    // JSON answers must not end in a newline.
    if (c.content_type == json) {
      EXPECT_FALSE(a.body.ends_with("\n")) << a.body;
    }
    if (!c.location.empty()) {
      EXPECT_TRUE(a.location.ends_with(c.location)) << a.location;
    }
  }
  // The config now carries the ns set by the last row, and the transfer token from AgentConfig
  // never appears.
  Answer cfg = Fetch("GET", Host("/api/config"));
  EXPECT_NE(cfg.body.find(R"("ns":"/changed")"), std::string::npos) << cfg.body;
  EXPECT_EQ(cfg.body.find("tok-secret"), std::string::npos);
  auto stats = nlohmann::json::parse(Fetch("GET", Local("/api/stats")).body, nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  // Stats must have exactly eight top-level sections, with the agent's memory gauge under proc.
  EXPECT_EQ(stats.size(), 8u);
  EXPECT_TRUE(stats["proc"].contains(
      "vexolt.collect.memUsage(m){module=agent,type=gauge,interface=Update,protocol=grpc}"));

  // A client that stalls in its headers holds up nobody, on either listener.
  SlowClient slow(args_.port);
  ASSERT_TRUE(slow.ok());
  // The stalled connection stays open through both fetches, and each must still get 200.
  EXPECT_EQ(Fetch("GET", Local("/api/version")).status, 200);
  EXPECT_EQ(Fetch("GET", Host("/api/version")).status, 200);
}

TEST_F(HttpApiTest, ReloadChangesTheLevelAndABrokenFileEndsTheAgent) {
  ConfigArgs args;
  args.level = "INFO";
  StartAgent(args);
  ASSERT_TRUE(agent_->WaitForOutput(ListeningLine(), 60s)) << agent_->Stderr();
  ASSERT_TRUE(WaitFor([&] { return Fetch("GET", Local("/api")).status == 200; }, 30s));

  // Each reload logs its line with the logger in use before it: INFO -> WARN is logged,
  // WARN -> INFO is not (the WARN logger drops INFO lines), INFO -> DEBUG is. The new files
  // have no ip: the address in use stays.
  for (const char* level : {"WARN", "INFO", "DEBUG"}) {
    // Starting from args_ keeps the chosen port. The ip is empty, yet the config must still begin
    // with 127.0.0.2.
    ConfigArgs next = args_;
    next.ip = "";
    next.level = level;
    testing::WriteFile(dir_.Sub("cfg.json"), AgentConfig(dir_, next));
    Answer ok = Fetch("GET", Local("/api/reload"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok");
    EXPECT_EQ(ok.content_type, "text/plain; charset=utf-8");
    Answer cfg = Fetch("GET", Local("/api/config"));
    EXPECT_NE(cfg.body.find(fmt::format(R"("loglevel":"{}")", level)), std::string::npos) << cfg.body;
    EXPECT_TRUE(cfg.body.starts_with(R"({"ip":"127.0.0.2",)")) << cfg.body;
  }
  // The log is read only once the DEBUG line shows up, and that same read must hold the WARN line
  // and lack the INFO line.
  const std::string line = "[http][router] reload config,set the loglevel to ";
  EXPECT_TRUE(WaitFor([&] { return testing::AgentLog(dir_.Sub("log")).find(line + "DEBUG") != std::string::npos; }, 20s))
      << testing::AgentLog(dir_.Sub("log"));
  const std::string log = testing::AgentLog(dir_.Sub("log"));
  EXPECT_NE(log.find(line + "WARN"), std::string::npos);
  EXPECT_EQ(log.find(line + "INFO"), std::string::npos);

  // Cut-off JSON: reloading it must end the agent with exit code 1 and a parse error on stderr.
  // The fetch result is ignored because the answer may never arrive.
  testing::WriteFile(dir_.Sub("cfg.json"), R"({"ip": "127.0.0.2", "log": )");
  Fetch("GET", Local("/api/reload"));  // the agent ends while answering
  ASSERT_TRUE(agent_->Wait(30s));
  EXPECT_EQ(agent_->exit_code(), 1);
  EXPECT_NE(agent_->Stderr().find("[ERROR][config][LoadConfig] parse config file: " + dir_.Sub("cfg.json") + " fail: "),
            std::string::npos)
      << agent_->Stderr();
}

TEST_F(HttpApiTest, StartFailuresAndDisabledServer) {
  // ip 127.0.0.1: both listeners want the same address.
  {
    ConfigArgs args;
    args.ip = "127.0.0.1";
    StartAgent(args);
    ASSERT_TRUE(agent_->Wait(60s));
    EXPECT_EQ(agent_->exit_code(), 1);
    EXPECT_NE(agent_->Stderr().find(fmt::format("[ERROR][http][StartHttp] listen tcp 127.0.0.1:{}: bind: ",
                                                args_.port)),
              std::string::npos)
        << agent_->Stderr();
  }
  // http.enabled false: the agent runs, nothing listens.
  {
    // StartAgent replaces agent_ and rewrites cfg.json in the same dir_.
    ConfigArgs args;
    args.http = false;
    StartAgent(args);
    ASSERT_TRUE(agent_->WaitForOutput("[main] start agent success", 60s)) << agent_->Stderr();
    // Nothing listens, so the test expects status 0 from Fetch and no listening line on stderr.
    EXPECT_EQ(Fetch("GET", Local("/api")).status, 0);
    EXPECT_EQ(agent_->Stderr().find("http listening"), std::string::npos);
    // SIGTERM must end the agent with exit code 0.
    agent_->Signal(SIGTERM);
    ASSERT_TRUE(agent_->Wait(30s));
    EXPECT_EQ(agent_->exit_code(), 0);
  }
}

// Update mode posts to the running agent, which forwards the points to the sink.
TEST_F(HttpApiTest, UpdateModeEndToEnd) {
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  ConfigArgs args;
  // A non-empty sink turns transfer on and points the agent at the sink server.
  args.sink = sink.address();
  StartAgent(args);
  ASSERT_TRUE(agent_->WaitForOutput(ListeningLine(), 60s)) << agent_->Stderr();
  ASSERT_TRUE(WaitFor([&] { return Fetch("GET", Local("/api")).status == 200; }, 30s));

  // A POST to a push route with a slash too many is redirected with its method kept.
  Answer redirect = Fetch("POST", Local("/api/update/"), "[]");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_TRUE(redirect.location.ends_with("/api/update")) << redirect.location;

  const std::string data =
      R"([{"Metric":"app.e2e.count","Endpoint":"host-a","Tags":"k=v","Value":7.5,"Timestamp":1700000000,)"
      R"("MetricType":"gauge","Frequency":60}])";
  // A second agent run in update mode with the same cfg.json posts the JSON point to the running
  // agent. It must print exactly "success\n" and exit 0 before the point reaches the sink.
  testing::RunResult r = testing::RunProgram(
      {testing::BinaryPath("agent"), "-u", "-d", data, "-c", dir_.Sub("cfg.json")}, dir_.path(), 30s);
  EXPECT_EQ(r.out, "success\n") << r.err;
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(sink.WaitForPoints(1, 30s));
  bool found = false;
  // Every request is scanned because other points may reach the sink beside the posted one.
  for (const auto& req : sink.UpdateRequests()) {
    for (const auto& p : req.metricvalues()) {
      if (p.metric() == "app.e2e.count") {
        found = true;
        EXPECT_EQ(p.endpoint(), "host-a");
        EXPECT_EQ(p.value(), 7.5);
      }
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vexolt
