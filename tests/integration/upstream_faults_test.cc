// Faults of the upstream and of ZooKeeper, met by the agent's real parts: every gRPC status
// code, a peer that accepts TCP and never answers, a sink killed in the middle of a call,
// ZooKeeper killed and restarted, a session that the server expires, and name nodes with
// garbage, 1 MB of data and 1000 instances under one name. Every call ends by its deadline,
// every batch whose call failed is delivered later from the spool, and the name service
// comes back by itself. Only the clock of the upload path is fake.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <prometheus/registry.h>

#include "agent/cache/receive_data.h"
#include "agent/cache/resender.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/grpc_test_env.h"
#include "agent/grpc/heartbeat_alive.h"
#include "agent/grpc/klog_conf.h"
#include "agent/grpc/transfer_client.h"
#include "agent/ns/name_service.h"
#include "common/clock.h"
#include "sink/sink_server.h"
#include "testing/log_capture.h"
#include "testing/points.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/zk_server.h"
#include "utils/zookeeper/zk_conn.h"

namespace vexolt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using grpc::testenv::SetInstances;
using testing::NameNodeData;
using testing::WaitFor;

constexpr int64_t kFaultT0 = 1'700'000'000;
constexpr int64_t kFaultSplit = 60;

funcs::Batch FaultPoints(const std::string& prefix, int n) {
  funcs::Batch b;
  for (int i = 0; i < n; ++i) {
    auto* p = b.Add();
    p->set_metric(prefix + std::to_string(i));
    p->set_endpoint("127.0.0.2");
    p->set_value(i + 0.5);
    p->set_timestamp(kFaultT0);
    p->set_metrictype("gauge");
    p->set_frequency(10);
  }
  return b;
}

// Metric names that reached a sink, each with the number of times it arrived.
std::map<std::string, int> FaultDelivered(const sink::SinkServer& sink) {
  std::map<std::string, int> got;
  for (const auto& r : sink.UpdateRequests()) {
    for (const auto& p : r.metricvalues()) ++got[p.metric()];
  }
  return got;
}

std::map<std::string, int> OnceEach(const std::string& prefix, int n) {
  std::map<std::string, int> want;
  for (int i = 0; i < n; ++i) want[prefix + std::to_string(i)] = 1;
  return want;
}

// Lines in the spool files of dir (progress companions left out).
int64_t FaultSpooledLines(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".progress") continue;
    const std::string s = testing::ReadFile(e.path().string());
    n += std::count(s.begin(), s.end(), '\n');
  }
  return n;
}

// The upload path of one agent: the real transfer client with its pools and name container,
// the receive queue's send, the spool writer and both resenders. Every random pause is 0.
struct UploadRig {
  UploadRig() {
    fs::create_directories(main_dir);
    fs::create_directories(gray_dir);
    cfg.Update([&](config::GlobalConfig& c) {
      c.Ip = "127.0.0.2";
      c.Transfer.Timeout = 5;
      c.Transfer.Token = config::kDefaultUploadToken;
      c.Transfer.Gray = "/faults/gray";
      c.Heartbeat.Timeout = 5;
      c.Resender.Enabled = true;
      c.Resender.Splittime = kFaultSplit;
      c.Resender.Retentiontime = 3600;
      c.Resender.Datadir = main_dir;
      c.Resender.Datadirgray = gray_dir;
    });
  }

  // Sends the batch the way the receive queue does: three attempts per channel, then the spool.
  void Send(const funcs::Batch& batch) {
    for (const auto& p : batch) rd.appendData(funcs::MetricValue(p));
    rd.sendData();
  }
  // Lets the spool files age past splittime and runs one pass of each resender.
  void Resend() {
    clock.Advance(std::chrono::seconds(kFaultSplit + 1));
    resend_main.RunPass({});
    resend_gray.RunPass({});
  }

  static int64_t Zero(int64_t) { return 0; }

  vexolt::testing::LogCapture log;
  testing::TempDir tmp;
  const std::string main_dir = tmp.Sub("data");
  const std::string gray_dir = tmp.Sub("datagray");
  common::FakeClock clock{testing::Unix(kFaultT0)};
  config::ConfigStore cfg;
  nameservice::NameContainer names;
  prometheus::Registry registry;
  grpc::TransferCounters counters;
  grpc::ConnGauges gauges{registry};
  grpc::GrpcCache pool{names, cfg, clock};
  grpc::GrpcCache hbs_pool{names, cfg, clock};
  grpc::TransferClient client{cfg, names, pool, counters, gauges};
  grpc::HbsClient hbs{cfg, hbs_pool, counters, gauges, clock};
  grpc::KlogConfClient klog{cfg, hbs_pool, counters, gauges, clock};
  cache::SpoolState state;
  cache::SpoolWriter writer{state, cfg, clock};
  cache::ReceiveData rd{cache::ReceiveDeps{cfg, clock, client, counters, writer, &UploadRig::Zero}, 1000};
  cache::FillPointTimmer resend_main{main_dir, cache::ResendDeps{cfg, clock, client, counters, state, &UploadRig::Zero},
                                     cache::SpoolGroup::kMain};
  cache::FillPointTimmer resend_gray{gray_dir, cache::ResendDeps{cfg, clock, client, counters, state, &UploadRig::Zero},
                                     cache::SpoolGroup::kGray};
};

// --- every status code -------------------------------------------------------------------

class StatusCodeFaultTest : public ::testing::TestWithParam<int> {};

TEST_P(StatusCodeFaultTest, FailedBatchIsSpooledAndDeliveredLater) {
  const int code = GetParam();
  UploadRig rig;
  sink::SinkServer main;
  sink::SinkServer gray;
  ASSERT_TRUE(main.Start().ok());
  ASSERT_TRUE(gray.Start().ok());
  SetInstances(rig.names, "transferns", {main.address()});
  SetInstances(rig.names, "transfergray", {gray.address()});
  main.SetFailCode(code);
  gray.SetFailCode(code);

  rig.Send(FaultPoints("sys.host.code.m", 5));
  EXPECT_EQ(main.UpdateCalls(), 3);
  EXPECT_EQ(gray.UpdateCalls(), 3);
  EXPECT_EQ(main.PointsReceived() + gray.PointsReceived(), 0);
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 5);
  EXPECT_EQ(FaultSpooledLines(rig.gray_dir), 5);
  const std::string desc = fmt::format("desc = sink configured to fail with code {}\n", code);
  EXPECT_EQ(rig.log.Count(fmt::format("[grpc][Update] sender to transfer: {} failed: rpc error: code = ", main.address())),
            3u);
  EXPECT_EQ(rig.log.Count(desc), 6u) << rig.log.Text();

  main.SetFailCode(0);
  gray.SetFailCode(0);
  rig.Resend();
  EXPECT_EQ(FaultDelivered(main), OnceEach("sys.host.code.m", 5));
  EXPECT_EQ(FaultDelivered(gray), OnceEach("sys.host.code.m", 5));
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 0);
  EXPECT_EQ(FaultSpooledLines(rig.gray_dir), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryCode, StatusCodeFaultTest, ::testing::Range(1, 17),
                         [](const auto& info) { return fmt::format("Code{}", info.param); });

// --- a peer that accepts TCP and never answers ----------------------------------------------

// A listening socket on 127.0.0.1 that never accepts, reads or writes: the kernel completes
// the TCP handshakes from the backlog, and nothing more ever happens.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent peer: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct SilentCallCase {
  const char* name;
  std::function<absl::Status(UploadRig&)> call;
};

const SilentCallCase kSilentCalls[] = {
    {"Update",
     [](UploadRig& r) {
       funcs::Batch b = FaultPoints("sys.host.silent.u", 2);
       return r.client.Update(b, 0);
     }},
    {"UpdateGary",
     [](UploadRig& r) {
       funcs::Batch b = FaultPoints("sys.host.silent.g", 2);
       return r.client.UpdateGary(b);
     }},
    {"StringUpdate",
     [](UploadRig& r) {
       grpc::StringBatch b;
       b.Add()->set_metric("app.silent");
       return r.client.StringUpdate(b);
     }},
    {"ThirdPartUpload",
     [](UploadRig& r) {
       ::vexolt::TransferRequest req;
       *req.mutable_metricvalues() = FaultPoints("sys.host.silent.t", 2);
       req.set_token("caller-token");
       return r.client.ThirdPartUpload(req, 0).err;
     }},
    {"ThirdPartGaryUpload",
     [](UploadRig& r) {
       ::vexolt::TransferRequest req;
       *req.mutable_metricvalues() = FaultPoints("sys.host.silent.tg", 2);
       req.set_token("caller-token");
       return r.client.ThirdPartGaryUpload(req, 0).err;
     }},
    {"HeartbeatAlive", [](UploadRig& r) { return r.hbs.MineHeartbeatAlive(1).status(); }},
    {"KernelLogConf", [](UploadRig& r) { return r.klog.KernelLogConf().status(); }},
};

TEST(SilentPeerTest, EveryCallerEndsByItsDeadline) {
  SilentPeer peer;
  UploadRig rig;
  rig.cfg.Update([](config::GlobalConfig& c) {
    c.Transfer.Timeout = 1;
    c.Heartbeat.Timeout = 1;
  });
  for (const char* name : {"transferns", "transfergray", "heartbeatns"}) SetInstances(rig.names, name, {peer.address()});

  // Three callers of every kind at once: none waits for another, each ends with its own
  // deadline.
  struct Running {
    const char* name;
    std::future<absl::Status> result;
  };
  std::vector<Running> running;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : kSilentCalls) running.push_back({c.name, std::async(std::launch::async, c.call, std::ref(rig))});
  }
  for (auto& r : running) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.result.wait_for(60s), std::future_status::ready) << "a call outlived its deadline by a minute";
    const absl::Status s = r.result.get();
    EXPECT_EQ(s.code(), absl::StatusCode::kDeadlineExceeded) << s;
  }
  EXPECT_EQ(rig.counters.TransferSuccessNum.load(), 0);
}

TEST(SilentPeerTest, BatchIsSpooledAndDeliveredOnceTheNameServiceMovesOn) {
  SilentPeer peer;
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  UploadRig rig;
  rig.cfg.Update([](config::GlobalConfig& c) {
    c.Transfer.Timeout = 1;
    c.Transfer.Gray = "";
  });
  rig.pool.StartClearExpireConns("transferns", /*dialNew=*/true);
  SetInstances(rig.names, "transferns", {peer.address()});

  auto sent = std::async(std::launch::async, [&] { rig.Send(FaultPoints("sys.host.silent.m", 4)); });
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready) << "the send outlived its three deadlines";
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 4);
  EXPECT_EQ(rig.log.Count("rpc error: code = DeadlineExceeded"), 3u) << rig.log.Text();

  // The silent instance leaves the listing; its idle connection goes with it.
  SetInstances(rig.names, "transferns", {sink.address()});
  EXPECT_EQ(rig.pool.GetConnNums().count(peer.address()), 0u);
  rig.Resend();
  EXPECT_EQ(FaultDelivered(sink), OnceEach("sys.host.silent.m", 4));
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 0);
  rig.pool.Stop();
}

// ZooKeeper's address answered by a silent peer: start-up goes on after its bound, lookups
// fail with their usual error, and the stop ends the wait for the first session.
TEST(SilentPeerTest, NameServiceStartAndStopAreBounded) {
  SilentPeer peer;
  common::FakeClock clock;
  ns::NameService names(clock);
  auto started = std::async(std::launch::async, [&] { names.Start(peer.address(), {{"transferns", "/silent/transfer"}}); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(ns::NameService::kFirstConnectBound);
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "start-up waits for a peer that never answers";
  EXPECT_EQ(std::string(names.container().GetName("transferns").status().message()), "shortname to zk node empty");
  auto stopped = std::async(std::launch::async, [&] { names.Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waits for a peer that never answers";
}

// --- a sink killed in the middle of a call ---------------------------------------------------

// Sockets the process holds open.
int SocketsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST(KilledSinkTest, CallEndsAtTheKillAndItsBatchArrivesAfterTheRestart) {
  UploadRig rig;
  rig.cfg.Update([](config::GlobalConfig& c) {
    c.Transfer.Timeout = 600;  // only the kill can end the call within the test's bounds
    c.Transfer.Gray = "";
  });
  const int port = testing::FreePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  SetInstances(rig.names, "transferns", {addr});
  testing::Process hung({testing::BinaryPath("agent-sink"), "--listen", addr, "--delay-ms", "600000"});
  ASSERT_TRUE(hung.WaitForOutput("agent-sink listening on", 30s)) << hung.Stderr();

  const int idle_sockets = SocketsOf(hung.pid());
  auto sent = std::async(std::launch::async, [&] { rig.Send(FaultPoints("sys.host.killed.m", 6)); });
  // The request is on the wire once the sink has accepted the connection; it holds it
  // unanswered.
  const bool accepted = WaitFor([&] { return SocketsOf(hung.pid()) > idle_sockets; }, 30s, 10ms);
  hung.Signal(SIGKILL);  // also when the wait failed, so that the send ends
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(hung.Wait(10s));
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready) << "the send outlived its upstream";
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 6);
  EXPECT_EQ(rig.log.Count("rpc error: code = Unavailable"), 3u) << rig.log.Text();
  EXPECT_EQ(rig.log.Count("DeadlineExceeded"), 0u);

  // A sink comes back on the same address: the spool is delivered through the same pool.
  sink::SinkOptions opts;
  opts.listen = addr;
  sink::SinkServer back(opts);
  ASSERT_TRUE(back.Start().ok());
  rig.Resend();
  EXPECT_EQ(FaultDelivered(back), OnceEach("sys.host.killed.m", 6));
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 0);
  // And new batches go straight through.
  rig.Send(FaultPoints("sys.host.killed.after", 2));
  EXPECT_EQ(FaultDelivered(back).count("sys.host.killed.after1"), 1u);
}

// Metric names of the Update calls that a sink recorded as answered with OK, each with the
// number of times it arrived.
std::map<std::string, int> RecordedDelivered(const std::string& record) {
  std::map<std::string, int> got;
  std::istringstream in(testing::ReadFile(record));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || j.value("kind", "") != "Update" || j.value("code", -1) != 0) continue;
    for (const auto& p : j["request"].value("MetricValues", nlohmann::json::array())) ++got[p.value("Metric", "")];
  }
  return got;
}

// A sink that stops answering on an established connection (its process frozen; the kernel
// still takes the bytes): every call ends by its deadline, the pooled connection stays, and
// once the sink wakes up the spooled batch is delivered through it.
TEST(FrozenSinkTest, CallsEndByTheirDeadlineAndTheBatchArrivesOnceItWakes) {
  UploadRig rig;
  rig.cfg.Update([](config::GlobalConfig& c) {
    c.Transfer.Timeout = 1;
    c.Transfer.Gray = "";
  });
  const std::string addr = fmt::format("127.0.0.1:{}", testing::FreePort());
  const std::string record = rig.tmp.Sub("record.jsonl");
  SetInstances(rig.names, "transferns", {addr});
  testing::Process frozen({testing::BinaryPath("agent-sink"), "--listen", addr, "--record", record});
  ASSERT_TRUE(frozen.WaitForOutput("agent-sink listening on", 30s)) << frozen.Stderr();
  rig.Send(FaultPoints("sys.host.frozen.before", 2));
  ASSERT_EQ(RecordedDelivered(record), OnceEach("sys.host.frozen.before", 2));

  ASSERT_TRUE(frozen.Freeze(10s)) << "the sink did not stop";
  auto sent = std::async(std::launch::async, [&] { rig.Send(FaultPoints("sys.host.frozen.m", 6)); });
  const bool ended = sent.wait_for(60s) == std::future_status::ready;
  frozen.Signal(SIGCONT);
  ASSERT_TRUE(ended) << "the send outlived its three deadlines";
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 6);
  EXPECT_EQ(rig.log.Count("rpc error: code = DeadlineExceeded"), 3u) << rig.log.Text();
  EXPECT_EQ(rig.pool.GetConnNums(), (std::map<std::string, int64_t>{{addr, 1}}));  // still usable

  rig.Resend();
  EXPECT_EQ(FaultSpooledLines(rig.main_dir), 0);
  // The frozen calls may still be served after the wake-up: a duplicate, never a loss.
  const auto got = RecordedDelivered(record);
  int64_t arrived = 0;
  for (const auto& [metric, n] : OnceEach("sys.host.frozen.m", 6)) {
    const int times = got.count(metric) ? got.at(metric) : 0;
    EXPECT_GE(times, n) << metric;
    arrived += times;
  }
  std::printf("[figures] frozen sink: 6 points spooled, %lld arrivals after the wake-up, lost 0\n",
              static_cast<long long>(arrived));
  frozen.Signal(SIGTERM);
  EXPECT_TRUE(frozen.Wait(30s));
}

// --- ZooKeeper killed, frozen and restarted -------------------------------------


enum class ZkFault { kKilled, kKilledPastSessionTimeout, kFrozenPastSessionTimeout };

struct ZkFaultCase {
  const char* name;
  ZkFault fault;
};

class ZooKeeperFaultTest : public ::testing::TestWithParam<ZkFaultCase> {};

constexpr auto kPastSessionTimeout = std::chrono::milliseconds(zookeeper::kSessionTimeoutMs) + 1s;

TEST_P(ZooKeeperFaultTest, NamesAnsweredThroughoutAndWatchedAgainAfterwards) {
  vexolt::testing::LogCapture logs;
  testing::ZkServer server;
  ASSERT_TRUE(server.Start().ok());
  auto client = testing::ZkClient::Connect(server.connect_string());
  ASSERT_TRUE(client.ok()) << client.status();
  ASSERT_TRUE((*client)->Create("/zkfault/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
  ASSERT_TRUE((*client)->Create("/zkfault/hbs/a", NameNodeData("10.0.1.1", 6030)).ok());

  ns::NameService names;  // the real clock: reconnects every 2 seconds, refresh minutes away
  names.Start(server.connect_string(), {{"transferns", "/zkfault/transfer"}, {"heartbeatns", "/zkfault/hbs"}});
  ASSERT_EQ(testing::InstanceIps(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1"});
  ASSERT_TRUE(names.IsWatchingForTest("transferns") && names.IsWatchingForTest("heartbeatns"));

  // The client library formats server addresses into one buffer shared by all its
  // connections; so that the name service's connection is the only one to meet the fault,
  // the test's own client leaves until the server is back.
  client->reset();
  switch (GetParam().fault) {
    case ZkFault::kKilled:
      server.Kill();
      ASSERT_TRUE(server.Start().ok());
      break;
    case ZkFault::kKilledPastSessionTimeout:
      server.Kill();
      std::this_thread::sleep_for(kPastSessionTimeout);
      EXPECT_EQ(testing::InstanceIps(names.container(), "heartbeatns"), std::vector<std::string>{"10.0.1.1"});
      ASSERT_TRUE(server.Start().ok());
      break;
    case ZkFault::kFrozenPastSessionTimeout:
      // The server holds its connections and answers nothing; when it wakes up it finds the
      // session overdue while the client is coming back.
      server.Freeze();
      std::this_thread::sleep_for(kPastSessionTimeout);
      EXPECT_EQ(testing::InstanceIps(names.container(), "heartbeatns"), std::vector<std::string>{"10.0.1.1"});
      server.Thaw();
      break;
  }
  // Lookups answer from the last lists meanwhile.
  EXPECT_EQ(testing::InstanceIps(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1"});
  ASSERT_TRUE(WaitFor([&] { return server.SessionIds().size() == 1; }, 30s));  // the name service is back
  client = testing::ZkClient::Connect(server.connect_string());
  ASSERT_TRUE(client.ok()) << client.status();

  // Only the watches can bring these in: the next refresh is minutes away.
  ASSERT_TRUE((*client)->Create("/zkfault/transfer/b", NameNodeData("10.0.0.2", 8433)).ok());
  ASSERT_TRUE((*client)->Create("/zkfault/hbs/b", NameNodeData("10.0.1.2", 6030)).ok());
  ASSERT_TRUE((*client)->Delete("/zkfault/hbs/a").ok());
  EXPECT_TRUE(WaitFor(
      [&] {
        return testing::InstanceIps(names.container(), "transferns") == std::vector<std::string>{"10.0.0.1", "10.0.0.2"} &&
               testing::InstanceIps(names.container(), "heartbeatns") == std::vector<std::string>{"10.0.1.2"};
      },
      30s, 20ms))
      << logs.Text();
  // And they stay armed.
  ASSERT_TRUE((*client)->Delete("/zkfault/transfer/a").ok());
  EXPECT_TRUE(WaitFor([&] { return testing::InstanceIps(names.container(), "transferns") == std::vector<std::string>{"10.0.0.2"}; },
                      30s, 20ms));
  EXPECT_TRUE(names.IsWatchingForTest("transferns") && names.IsWatchingForTest("heartbeatns"));
  names.Stop();
  EXPECT_EQ(names.RefreshRoundsForTest(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ZooKeeperFaultTest,
                         ::testing::Values(ZkFaultCase{"Killed", ZkFault::kKilled},
                                           ZkFaultCase{"KilledPastSessionTimeout", ZkFault::kKilledPastSessionTimeout},
                                           ZkFaultCase{"FrozenPastSessionTimeout", ZkFault::kFrozenPastSessionTimeout}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- broken, huge and many name nodes --------------------------------------------------------

// "ip:port" of every instance of the short name; empty when the lookup fails.
std::set<std::string> FaultAddrs(const nameservice::NameContainer& c, const std::string& shortName) {
  auto addrs = grpc::GetAllServiceAddr(c, shortName);
  return addrs.ok() ? *addrs : std::set<std::string>{};
}

TEST(NameNodeFaultTest, GarbageHugeNodesAndAThousandInstances) {
  vexolt::testing::LogCapture logs;
  testing::ZkServer server;
  ASSERT_TRUE(server.Start().ok());
  auto client = testing::ZkClient::Connect(server.connect_string());
  ASSERT_TRUE(client.ok()) << client.status();
  constexpr int kInstances = 1000;
  constexpr uint32_t kFirstPort = 20000;
  for (int i = 0; i < kInstances; ++i) {
    ASSERT_TRUE((*client)->Create(fmt::format("/many/transfer/i{:04}", i), NameNodeData("127.0.0.1", kFirstPort + i)).ok());
  }
  // Data just under ZooKeeper's default limit of a node (jute.maxbuffer, 1 MB).
  constexpr size_t kHuge = (size_t{1} << 20) - 4096;
  std::string garbage;
  for (size_t i = 0; i < kHuge; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  nameservice::NameNodeContent no_port;
  no_port.set_ip("10.9.9.9");
  const std::map<std::string, std::string> broken = {
      {"garbage", "\xff\xfe not a name node"},
      {"empty", ""},
      {"noport", no_port.SerializePartialAsString()},
      {"huge-garbage", garbage},
  };
  for (const auto& [child, data] : broken) ASSERT_TRUE((*client)->Create("/many/transfer/" + child, data).ok()) << child;
  // A valid node of that size: its reserved bytes are carried along.
  ASSERT_TRUE((*client)->Create("/many/transfer/huge-valid", NameNodeData("127.0.0.1", 19999, std::string(kHuge - 64, 'r'))).ok());

  common::FakeClock clock;
  ns::NameService names(clock);
  config::ConfigStore cfg;
  grpc::GrpcCache pool(names.container(), cfg, clock);
  pool.StartClearExpireConns("transferns", /*dialNew=*/true);
  names.Start(server.connect_string(), {{"transferns", "/many/transfer"}, {"heartbeatns", "/many/transfer"}});
  std::set<std::string> want;
  for (int i = 0; i < kInstances; ++i) want.insert(fmt::format("127.0.0.1:{}", kFirstPort + i));
  want.insert("127.0.0.1:19999");
  for (const char* name : {"transferns", "heartbeatns"}) EXPECT_EQ(FaultAddrs(names.container(), name), want) << name;
  auto all = names.container().GetAllInstance("transferns");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const auto& n) { return n.reserved().size() == kHuge - 64; }), 1);
  for (const auto& child : {"garbage", "empty", "noport", "huge-garbage"}) {
    EXPECT_EQ(logs.Count(fmt::format("parse name node[/many/transfer/{}]'s content fail:", child)), 2u) << child;
  }
  // Lookups and the hbs ring work on the whole list.
  for (int i = 0; i < 100; ++i) {
    auto one = names.container().GetInstance("transferns");
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(want.count(fmt::format("{}:{}", one->ip, one->port)));
  }
  EXPECT_TRUE(want.count(grpc::ChooseOnRing(want, "127.0.0.2")));
  // The transfer pool holds one idle connection for every instance.
  EXPECT_TRUE(WaitFor([&] { return pool.GetConnNums().size() == want.size(); }, 60s, 20ms));

  // A change fires the watch; the re-read keeps the valid nodes and skips the broken ones.
  ASSERT_TRUE((*client)->Delete("/many/transfer/i0000").ok());
  want.erase(fmt::format("127.0.0.1:{}", kFirstPort));
  EXPECT_TRUE(WaitFor([&] { return FaultAddrs(names.container(), "transferns") == want; }, 60s, 20ms));
  // The pool follows the change right after the container (on the fetching thread).
  EXPECT_TRUE(WaitFor([&] { return pool.GetConnNums().size() == want.size(); }, 60s, 20ms));
  // So does the refresh, which reads without a watch.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(ns::NameService::kRefreshInterval);
  ASSERT_TRUE(WaitFor([&] { return names.RefreshRoundsForTest() == 1; }, 60s, 20ms));
  EXPECT_EQ(FaultAddrs(names.container(), "heartbeatns"), want);
  EXPECT_TRUE(names.IsWatchingForTest("transferns"));
  pool.Stop();
  names.Stop();
}

// --- the built agent -----------------------------------------------------------------------

// Seconds that have a CPU point at either sink.
std::set<int64_t> CpuCycles(const std::vector<const sink::SinkServer*>& sinks) {
  std::set<int64_t> out;
  for (const auto* s : sinks) {
    for (const auto& r : s->UpdateRequests()) {
      for (const auto& p : r.metricvalues()) {
        if (p.metric() == "sys.host.cpu.usage") out.insert(p.timestamp());
      }
    }
  }
  return out;
}

// The agent process through ZooKeeper killed and restarted and its session expired by the
// server: it keeps uploading, and once its upstreams are replaced in ZooKeeper, heartbeats and
// uploads move to the new ones by the re-armed watches alone, without a cycle lost.
TEST(AgentFaultE2ETest, FollowsItsUpstreamsAcrossZooKeeperKillAndSessionExpiry) {
  testing::ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  auto client = testing::ZkClient::Connect(zk.connect_string());
  ASSERT_TRUE(client.ok()) << client.status();
  sink::SinkServer first;
  sink::SinkServer second;
  ASSERT_TRUE(first.Start().ok());
  ASSERT_TRUE(second.Start().ok());
  const std::string first_node = NameNodeData("127.0.0.1", static_cast<uint32_t>(first.port()));
  ASSERT_TRUE((*client)->Create("/agentfault/transfer/first", first_node).ok());
  ASSERT_TRUE((*client)->Create("/agentfault/hbs/first", first_node).ok());

  testing::TempDir dir;
  testing::WriteFile(dir.Sub("cfg.json"), fmt::format(R"({{
    "ip": "127.0.0.2",
    "zk": "{}",
    "heartbeat": {{"ns": "/agentfault/hbs", "timeout": 2, "alive_interval": 1}},
    "transfer": {{"enabled": true, "ns": "/agentfault/transfer", "timeout": 2, "interval": 60}},
    "interval": {{"cpu": 1}},
    "log": {{"logdir": "{}", "loglevel": "INFO"}},
    "resend": {{"enabled": true, "datadir": "{}", "splittime": 2, "retentiontime": 3600}},
    "package": {{"size": 1000, "frequency": 1, "queuelen": 10000}}
  }})", zk.connect_string(), dir.Sub("log"), dir.Sub("data")));
  testing::Process agent({testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")}, dir.path());
  ASSERT_TRUE(first.WaitForHeartbeats(2, 60s)) << agent.Stderr();
  ASSERT_TRUE(first.WaitForPoints(14, 60s)) << agent.Stderr();

  zk.Kill();
  ASSERT_TRUE(zk.Start().ok());
  const int64_t mine = (*client)->session_id();
  std::vector<int64_t> others;
  ASSERT_TRUE(WaitFor(
      [&] {
        others.clear();
        for (int64_t id : zk.SessionIds()) {
          if (id != mine) others.push_back(id);
        }
        return !others.empty();
      },
      30s));
  for (int64_t id : others) {
    absl::Status s = zk.ExpireSession(id);
    ASSERT_TRUE(s.ok()) << s;
  }

  // The upstreams move: only the watches, armed again on the agent's new session, can tell.
  const std::string second_node = NameNodeData("127.0.0.1", static_cast<uint32_t>(second.port()));
  ASSERT_TRUE((*client)->Create("/agentfault/transfer/second", second_node).ok());
  ASSERT_TRUE((*client)->Create("/agentfault/hbs/second", second_node).ok());
  ASSERT_TRUE((*client)->Delete("/agentfault/transfer/first").ok());
  ASSERT_TRUE((*client)->Delete("/agentfault/hbs/first").ok());
  EXPECT_TRUE(second.WaitForHeartbeats(2, 60s)) << testing::AgentLog(dir.Sub("log"));
  EXPECT_TRUE(second.WaitForPoints(14, 60s)) << testing::AgentLog(dir.Sub("log"));

  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(20s));
  EXPECT_EQ(agent.exit_code(), 0);
  // Every second from the first cycle to the last has its cycle (a tick may land in the
  // next second, so gaps of 2 s occur; a lost batch would leave a longer one).
  const std::set<int64_t> cycles = CpuCycles({&first, &second});
  ASSERT_GE(cycles.size(), 4u);
  for (auto it = std::next(cycles.begin()); it != cycles.end(); ++it) {
    EXPECT_LE(*it - *std::prev(it), 2) << "cycles missing after " << *std::prev(it);
  }
}

}  // namespace
}  // namespace vexolt
