/*
 * Tests NameService against a ZooKeeper test server. The cases cover the short-name table, lookups
 * that follow added and removed nodes through watches, broken node contents being skipped, the
 * errors for empty, missing and unconfigured names, two names sharing one path, the periodic
 * refresh, an empty connect string, Stop during a blocked start, and a server restart or session
 * expiry. The fixture connects a client per test for creating nodes, captures the log so exact
 * lines can be checked, and supplies a FakeClock that tests advance by hand to drive the refresh
 * task.
 */
#include "agent/ns/name_service.h"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/zk_server.h"
#include "testing/zk_suite.h"
#include "testing/log_capture.h"

namespace vexolt::ns {
namespace {

using namespace std::chrono_literals;
using testing::NameNodeData;

// Polls pred on the real clock until it holds or the time-out passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds timeout = 20s) {
  // Real time, not the fake clock: watch events and server replies arrive in real time whatever
  // the fake clock shows.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// "ip:port" of every instance in list order, or the lookup error.
std::vector<std::string> Addrs(const nameservice::NameContainer& c, const std::string& shortName) {
  auto all = c.GetAllInstance(shortName);
  // A failed lookup becomes a one-element list holding its message, so success and failure compare
  // the same way.
  if (!all.ok()) return {"error: " + std::string(all.status().message())};
  std::vector<std::string> out;
  for (const auto& n : *all) out.push_back(n.ip() + ":" + std::to_string(n.port()));
  return out;
}

// For lists whose instance order is not fixed.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class NameServiceTest : public testing::ZkSuite<NameServiceTest> {
 protected:
  void SetUp() override {
    // Each test gets its own client for creating, changing and deleting nodes.
    auto c = testing::ZkClient::Connect(server_->connect_string());
    ASSERT_TRUE(c.ok()) << c.status();
    client_ = *std::move(c);
  }
  std::string zk() const { return server_->connect_string(); }

  std::unique_ptr<testing::ZkClient> client_;
  // Collects the log text, which tests read after Stop.
  vexolt::testing::LogCapture logs_;
  // Moves only when a test advances it, so Start's ten-second bound does not elapse and Start
  // returns once the first fetch has ended; the refresh task also sleeps on it.
  common::FakeClock clock_;
};


// transfergray is added only once Transfer.Gray is set.
TEST(BuildShortNameTableTest, GrayOnlyWhenConfigured) {
  config::GlobalConfig cfg;
  cfg.Heartbeat.Ns = "/vexolt/hbs";
  cfg.Transfer.Ns = "/vexolt/transfer";
  EXPECT_EQ(BuildShortNameTable(cfg), (ShortNameTable{{"heartbeatns", "/vexolt/hbs"}, {"transferns", "/vexolt/transfer"}}));
  cfg.Transfer.Gray = "/vexolt/gray";
  EXPECT_EQ(BuildShortNameTable(cfg), (ShortNameTable{{"heartbeatns", "/vexolt/hbs"},
                                                      {"transferns", "/vexolt/transfer"},
                                                      {"transfergray", "/vexolt/gray"}}));
}

TEST_F(NameServiceTest, LookupsFollowAddedAndRemovedNodes) {
  ASSERT_TRUE(client_->Create("/follow/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
  ASSERT_TRUE(client_->Create("/follow/transfer/b", NameNodeData("10.0.0.2", 8433)).ok());
  ASSERT_TRUE(client_->Create("/follow/hbs/h1", NameNodeData("10.0.1.1", 6030)).ok());
  config::GlobalConfig cfg;
  cfg.Zk = zk();
  cfg.Transfer.Ns = "/follow/transfer";
  cfg.Heartbeat.Ns = "/follow/hbs";
  NameService names(clock_);
  // Returns after the first fetch, so the names are usable on the next line.
  names.InitNameService(cfg);

  EXPECT_EQ(Sorted(Addrs(names.container(), "transferns")), (std::vector<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"}));
  EXPECT_EQ(Addrs(names.container(), "heartbeatns"), std::vector<std::string>{"10.0.1.1:6030"});
  auto one = names.container().GetInstance("heartbeatns");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ip, "10.0.1.1");
  EXPECT_EQ(one->port, 6030);
  // transfergray is not configured; this lookup produces the one ERROR line checked at the end.
  EXPECT_FALSE(names.container().GetInstance("transfergray").has_value());

  // Ephemeral, tied to the session of client_.
  ASSERT_TRUE(client_->Create("/follow/transfer/c", NameNodeData("10.0.0.3", 8433), /*ephemeral=*/true).ok());
  // The child watch fires and the container is updated in the background, hence the polling.
  EXPECT_TRUE(Eventually([&] { return Addrs(names.container(), "transferns").size() == 3; }));
  ASSERT_TRUE(client_->Delete("/follow/transfer/a").ok());
  EXPECT_TRUE(Eventually([&] {
    return Sorted(Addrs(names.container(), "transferns")) == std::vector<std::string>{"10.0.0.2:8433", "10.0.0.3:8433"};
  }));
  // The removed instance is never chosen again.
  for (int i = 0; i < 50; ++i) {
    auto chosen = names.container().GetInstance("transferns");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_NE(chosen->ip, "10.0.0.1");
  }
  EXPECT_TRUE(names.IsWatchingForTest("transferns"));
  EXPECT_TRUE(names.IsWatchingForTest("heartbeatns"));

  // Stopped before the log is read, so no further lines arrive.
  names.Stop();
  std::string text = logs_.Text();
  EXPECT_TRUE(Contains(text, "[INFO]cat watcher {EventNodeChildrenChanged StateHasSession /follow/transfer <nil> }\n"))
      << text;
  EXPECT_TRUE(Contains(text, "[DEBUG][update_names]name container info: MapNNC: map[")) << text;
  // The only error is the lookup of the name that is not configured.
  EXPECT_EQ(text.find("[ERROR]"), text.rfind("[ERROR]")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR]shortname to zk node empty\n")) << text;
}

TEST_F(NameServiceTest, BrokenNodesAreSkippedAndOthersKept) {
  // Only ip is set; SerializePartialAsString writes the message without the required port,
  // producing a node that fails to parse.
  nameservice::NameNodeContent no_port;
  no_port.set_ip("10.9.9.9");
  ASSERT_TRUE(client_->Create("/broken/transfer/good", NameNodeData("10.0.0.1", 8433)).ok());
  // Bytes that are not a name node.
  ASSERT_TRUE(client_->Create("/broken/transfer/garbage", "\xff\xfe not a name node").ok());
  ASSERT_TRUE(client_->Create("/broken/transfer/noport", no_port.SerializePartialAsString()).ok());
  NameService names(clock_);
  names.Start(zk(), {{"transferns", "/broken/transfer"}});
  // Only the good node is listed; the two broken ones are skipped.
  EXPECT_EQ(Addrs(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1:8433"});

  // A broken node arriving later fires the watch; the re-read keeps skipping it.
  ASSERT_TRUE(client_->Create("/broken/transfer/empty", "").ok());
  ASSERT_TRUE(client_->Create("/broken/transfer/second", NameNodeData("10.0.0.2", 8433)).ok());
  EXPECT_TRUE(Eventually([&] {
    return Sorted(Addrs(names.container(), "transferns")) == std::vector<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"};
  }));

  // The refresh reads without a watch and skips them the same way.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One full interval triggers the first refresh round.
  clock_.Advance(NameService::kRefreshInterval);
  // The round runs on the task's thread, so the counter is polled.
  ASSERT_TRUE(Eventually([&] { return names.RefreshRoundsForTest() == 1; }));
  EXPECT_EQ(Sorted(Addrs(names.container(), "transferns")), (std::vector<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"}));
  names.Stop();
  std::string text = logs_.Text();
  EXPECT_TRUE(Contains(text, "[ERROR]parse name node[/broken/transfer/garbage]'s content fail:")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR]parse name node[/broken/transfer/noport]'s content fail:")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR]parse name node[/broken/transfer/empty]'s content fail:")) << text;
  // The message for the portless node names the missing required field.
  EXPECT_TRUE(Contains(text, "[ERROR][name_container][FetchZkName] parse name node content error, "
                             "fullNode=/broken/transfer/noport, err=proto: required field not set: port\n"))
      << text;
}

// Covers a path with no children, a path that does not exist, and a short name not in the table.
TEST_F(NameServiceTest, EmptyMissingAndUnknownNames) {
  ASSERT_TRUE(client_->CreatePath("/empty/transfer").ok());
  NameService names(clock_);
  names.Start(zk(), {{"transferns", "/empty/transfer"}, {"heartbeatns", "/empty/nothing-here"}});

  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"transferns", "shortname length to zk node empty"},
      {"heartbeatns", "shortname to zk node empty"},  // its path does not exist
      {"transfergray", "shortname to zk node empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A path without children gives "shortname length to zk node empty"; a missing path and an
    // unknown name both give "shortname to zk node empty".
    EXPECT_EQ(std::string(names.container().GetName(tc.name).status().message()), tc.error);
    EXPECT_EQ(Addrs(names.container(), tc.name), std::vector<std::string>{"error: " + tc.error});
  }
  // The empty path is still watched: a first instance shows up.
  ASSERT_TRUE(client_->Create("/empty/transfer/a", NameNodeData("10.0.0.1", 1)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names.container(), "transferns").size() == 1; }));
  // The path that did not exist is not watched.
  EXPECT_FALSE(names.IsWatchingForTest("heartbeatns"));
  names.Stop();
  std::string text = logs_.Text();
  // The fetch of the missing path logs the ZooKeeper error twice, at two levels.
  EXPECT_TRUE(Contains(text, "[ERROR]get children /empty/nothing-here instance fail:zk: node does not exist\n")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR][update_names]fetch node name error:  zk: node does not exist\n")) << text;
}

// One change under the shared path must update both short names.
TEST_F(NameServiceTest, TwoShortNamesOnOnePath) {
  ASSERT_TRUE(client_->Create("/shared/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
  NameService names(clock_);
  names.Start(zk(), {{"transferns", "/shared/transfer"}, {"transfergray", "/shared/transfer"}});
  EXPECT_EQ(Addrs(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1:8433"});
  EXPECT_EQ(Addrs(names.container(), "transfergray"), std::vector<std::string>{"10.0.0.1:8433"});
  ASSERT_TRUE(client_->Create("/shared/transfer/b", NameNodeData("10.0.0.2", 8433)).ok());
  EXPECT_TRUE(Eventually([&] {
    return Addrs(names.container(), "transferns").size() == 2 && Addrs(names.container(), "transfergray").size() == 2;
  }));
  // The order of children in DebugString is not fixed, so both orders are accepted.
  EXPECT_TRUE(Contains(names.container().DebugString(), "transfergray:[/shared/transfer/a /shared/transfer/b]") ||
              Contains(names.container().DebugString(), "transfergray:[/shared/transfer/b /shared/transfer/a]"));
}

TEST_F(NameServiceTest, RefreshPicksUpDataChange) {
  ASSERT_TRUE(client_->Create("/refresh/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
  NameService names(clock_);
  names.Start(zk(), {{"transferns", "/refresh/transfer"}});
  ASSERT_EQ(Addrs(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1:8433"});

  // A data change fires no child watch; the 300-second refresh reads it.
  ASSERT_TRUE(client_->Set("/refresh/transfer/a", NameNodeData("10.0.0.1", 9999)).ok());
  // Waits until the refresh task is asleep before moving time.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // 299 s: the refresh is not yet due.
  clock_.Advance(NameService::kRefreshInterval - 1s);
  // The task is confirmed back asleep, so the old port below is read after no round has run.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Addrs(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1:8433"});
  // The last second makes 300 s; the refresh runs and picks up port 9999.
  clock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return Addrs(names.container(), "transferns") == std::vector<std::string>{"10.0.0.1:9999"}; }));
  // The refresh goes on.
  ASSERT_TRUE(client_->Set("/refresh/transfer/a", NameNodeData("10.0.0.1", 7777)).ok());
  // The next round is due 300 s after the previous one; wait for the task to sleep again.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(NameService::kRefreshInterval);
  EXPECT_TRUE(Eventually([&] { return Addrs(names.container(), "transferns") == std::vector<std::string>{"10.0.0.1:7777"}; }));
}

TEST_F(NameServiceTest, EmptyConnectStringFailsEveryFetchAndStartContinues) {
  config::GlobalConfig cfg;
  cfg.Transfer.Ns = "/t";
  cfg.Heartbeat.Ns = "/h";
  NameService names(clock_);
  // With no connect string every fetch fails at once, so Start does not wait.
  names.InitNameService(cfg);  // returns at once
  EXPECT_EQ(std::string(names.container().GetName("transferns").status().message()), "shortname to zk node empty");
  EXPECT_FALSE(names.container().GetInstance("heartbeatns").has_value());
  // The refresh task is started even though every first fetch failed.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(NameService::kRefreshInterval);
  ASSERT_TRUE(Eventually([&] { return names.RefreshRoundsForTest() == 1; }));
  names.Stop();
  std::string text = logs_.Text();
  // The container stays empty after the failed fetches.
  EXPECT_TRUE(Contains(text, "[DEBUG][nameservice][updateNames] name container info: MapNNC: map[] MapNameValues: map[]\n"))
      << text;
  EXPECT_TRUE(Contains(text, "[ERROR]Connect zk server failed:invalid connect string\n")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR]get zk instance fail:invalid connect string\n")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR][update_names]fetch node name error:  invalid connect string\n")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR][name_container][FetchZkName] get zk instance error, connStr= \n")) << text;
  EXPECT_TRUE(Contains(text, "[ERROR][nameservice][updateNames]fetch node name error: invalid connect string, "
                             "zk server: , short name: heartbeatns\n"))
      << text;
}

TEST_F(NameServiceTest, StopEndsAStartWaitingForTheFirstSession) {
  NameService names(clock_);
  // A free port has no listener, so no session can form.
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto started = std::async(std::launch::async, [&] { names.Start(dead, {{"transferns", "/t"}}); });
  // Start is still blocked after 300 ms: the fake clock never passes the bound and the fetch keeps
  // waiting for a session.
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);
  // Stop ends the fetch waits; the first fetch then signals Start and returns without a refresh
  // task.
  names.Stop();
  started.get();
  // No sleeper left on the clock confirms that no refresh task was started.
  EXPECT_EQ(clock_.Sleepers(), 0);  // no refresh task was started
}

// A restart of ZooKeeper while time runs fast: the refresh meets the dead server and
// replaces the connection (which drops the watches), the watcher tasks reconnect every
// 2 seconds, and after the restart every name is watched again and follows new nodes.
TEST(NameServiceRestartTest, WatchesComeBackAfterServerRestart) {
  vexolt::testing::LogCapture logs;
  testing::ZkServer server;
  ASSERT_TRUE(server.Start().ok());
  auto client = testing::ZkClient::Connect(server.connect_string());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Create("/restart/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
  ASSERT_TRUE((*client)->Create("/restart/hbs/a", NameNodeData("10.0.1.1", 6030)).ok());

  common::FakeClock clock;
  // Advances the fake clock 1 s every 5 ms of real time, so refresh rounds and reconnect waits
  // pass quickly.
  std::jthread pump([&](std::stop_token st) {
    while (!st.stop_requested()) {
      clock.Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
  });
  NameService names(clock);
  // Start may return after the bound while the session is still forming.
  names.Start(server.connect_string(), {{"transferns", "/restart/transfer"}, {"heartbeatns", "/restart/hbs"}});
  // Time runs fast, so the bounded wait for the first session may end before the session
  // exists; the names then arrive from the background.
  ASSERT_TRUE(Eventually([&] {
    return Addrs(names.container(), "transferns") == std::vector<std::string>{"10.0.0.1:8433"} &&
           names.IsWatchingForTest("transferns") && names.IsWatchingForTest("heartbeatns");
  }));

  // Stopping the server makes the next refresh meet a dead server.
  server.Stop();
  // Wait until the refresh has met the dead server and both watches were dropped.
  ASSERT_TRUE(Eventually([&] { return names.DroppedWatchesForTest() == 2; }));
  // Lookups keep answering from the last lists meanwhile.
  EXPECT_EQ(Addrs(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1:8433"});
  // Restarted with its data, so the watcher tasks can reconnect.
  ASSERT_TRUE(server.Start().ok());

  ASSERT_TRUE((*client)->Create("/restart/transfer/b", NameNodeData("10.0.0.2", 8433)).ok());
  ASSERT_TRUE((*client)->Create("/restart/hbs/b", NameNodeData("10.0.1.2", 6030)).ok());
  EXPECT_TRUE(Eventually([&] {
    return Addrs(names.container(), "transferns").size() == 2 && Addrs(names.container(), "heartbeatns").size() == 2;
  }));
  EXPECT_TRUE(names.IsWatchingForTest("transferns"));
  EXPECT_TRUE(names.IsWatchingForTest("heartbeatns"));
  names.Stop();
  // Assigning an empty jthread requests stop on the pump and joins it; this happens after
  // names.Stop, so time keeps moving until the service has stopped.
  pump = {};
  const std::string text = logs.Text();
  // The watch on the transfer path ends with the closing server.
  EXPECT_TRUE(Contains(text, "[INFO]cat watcher {EventNotWatching StateDisconnected /restart/transfer zk: zookeeper is "
                             "closing }\n"))
      << text;
}

// A server that lost its data (and with it every session): the old session ends with an
// expiry, the watcher tasks reconnect on a new session and read the names again.
TEST(NameServiceRestartTest, ExpiredSessionIsReplaced) {
  vexolt::testing::LogCapture logs;
  testing::ZkServer server;
  ASSERT_TRUE(server.Start().ok());
  {
    auto client = testing::ZkClient::Connect(server.connect_string());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Create("/expire/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
  }
  NameService names;  // the real clock: reconnects every 2 seconds
  names.Start(server.connect_string(), {{"transferns", "/expire/transfer"}});
  // Start returned after the first fetch, so the name is already filled in.
  ASSERT_EQ(Addrs(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1:8433"});

  // The restarted server has none of the old nodes, so node a is gone.
  ASSERT_TRUE(server.RestartEmpty().ok());
  auto client = testing::ZkClient::Connect(server.connect_string());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Create("/expire/transfer/b", NameNodeData("10.0.0.2", 8433)).ok());
  ASSERT_TRUE((*client)->Create("/expire/transfer/c", NameNodeData("10.0.0.3", 8433)).ok());
  // Only the nodes created after the restart remain.
  EXPECT_TRUE(Eventually([&] {
    return Sorted(Addrs(names.container(), "transferns")) == std::vector<std::string>{"10.0.0.2:8433", "10.0.0.3:8433"};
  }));
  // Exactly one watch, that of the only short name, was dropped.
  EXPECT_EQ(names.DroppedWatchesForTest(), 1);
  // Watched again on the new session.
  ASSERT_TRUE((*client)->Delete("/expire/transfer/b").ok());
  // The removal is seen, so the watch is active on the new session.
  EXPECT_TRUE(Eventually([&] { return Addrs(names.container(), "transferns") == std::vector<std::string>{"10.0.0.3:8433"}; }));
  names.Stop();
  const std::string text = logs.Text();
  // The old session ends with an expiry from the server.
  EXPECT_TRUE(Contains(text, "[INFO]cat watcher {EventNotWatching StateDisconnected /expire/transfer zk: session has "
                             "been expired by the server }\n"))
      << text;
}

}  // namespace
}  // namespace vexolt::ns
