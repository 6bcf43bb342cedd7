// The name service rides out a 30-second ZooKeeper outage on its own: nothing but the
// restart of the server happens, and afterwards every short name is watched again and its
// lookups follow the nodes added and removed after the outage.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/ns/name_service.h"
#include "testing/zk_server.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace vexolt::ns {
namespace {

using namespace std::chrono_literals;
using testing::NameNodeData;


TEST(NameServiceOutageTest, RecoversByItselfAfterThirtySecondsWithoutZooKeeper) {
  vexolt::testing::LogCapture logs;
  testing::ZkServer server;
  ASSERT_TRUE(server.Start().ok());
  {
    auto client = testing::ZkClient::Connect(server.connect_string());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Create("/outage/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
    ASSERT_TRUE((*client)->Create("/outage/hbs/a", NameNodeData("10.0.1.1", 6030)).ok());
  }

  config::GlobalConfig cfg;
  cfg.Zk = server.connect_string();
  cfg.Transfer.Ns = "/outage/transfer";
  cfg.Transfer.Gray = "/outage/transfer";
  cfg.Heartbeat.Ns = "/outage/hbs";
  NameService names;  // the real clock
  names.InitNameService(cfg);
  ASSERT_EQ(testing::InstanceIps(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1"});

  server.Stop();
  std::this_thread::sleep_for(30s);
  // Lookups answered from the last lists all along.
  EXPECT_EQ(testing::InstanceIps(names.container(), "transferns"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(testing::InstanceIps(names.container(), "heartbeatns"), std::vector<std::string>{"10.0.1.1"});
  ASSERT_TRUE(server.Start().ok());

  auto client = testing::ZkClient::Connect(server.connect_string());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Create("/outage/transfer/b", NameNodeData("10.0.0.2", 8433)).ok());
  ASSERT_TRUE((*client)->Create("/outage/hbs/b", NameNodeData("10.0.1.2", 6030)).ok());
  ASSERT_TRUE((*client)->Delete("/outage/hbs/a").ok());
  // Only the watches can bring these in: the next refresh is minutes away.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return testing::InstanceIps(names.container(), "transferns") == std::vector<std::string>{"10.0.0.1", "10.0.0.2"} &&
               testing::InstanceIps(names.container(), "transfergray") == std::vector<std::string>{"10.0.0.1", "10.0.0.2"} &&
               testing::InstanceIps(names.container(), "heartbeatns") == std::vector<std::string>{"10.0.1.2"};
      },
      30s, 20ms));
  for (const char* name : {"transferns", "transfergray", "heartbeatns"}) EXPECT_TRUE(names.IsWatchingForTest(name));
  // The watches keep working.
  ASSERT_TRUE((*client)->Delete("/outage/transfer/a").ok());
  EXPECT_TRUE(testing::WaitFor([&] { return testing::InstanceIps(names.container(), "transferns") == std::vector<std::string>{"10.0.0.2"}; }, 30s, 20ms));
  names.Stop();
  EXPECT_EQ(names.RefreshRoundsForTest(), 0);
}

// ZooKeeper is down when the agent starts: the first connection is given 10 seconds (and a
// log line), start-up goes on without names, and the names fill in once the server is up.
TEST(NameServiceOutageTest, StartsWithoutZooKeeperAndFillsInLater) {
  vexolt::testing::LogCapture logs;
  testing::ZkServer server;
  ASSERT_TRUE(server.Start().ok());  // fixes the port and publishes the nodes
  {
    auto client = testing::ZkClient::Connect(server.connect_string());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Create("/late/transfer/a", NameNodeData("10.0.0.1", 8433)).ok());
    ASSERT_TRUE((*client)->Create("/late/hbs/a", NameNodeData("10.0.1.1", 6030)).ok());
  }
  server.Stop();

  config::GlobalConfig cfg;
  cfg.Zk = server.connect_string();
  cfg.Transfer.Ns = "/late/transfer";
  cfg.Heartbeat.Ns = "/late/hbs";
  NameService names;  // the real clock
  auto started = std::async(std::launch::async, [&] { names.InitNameService(cfg); });
  const bool returned = started.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "start-up still waits for ZooKeeper after 60 s";
  EXPECT_EQ(testing::InstanceIps(names.container(), "transferns"), std::vector<std::string>{"shortname to zk node empty"});
  EXPECT_EQ(logs.Count("[nameservice][InitNameService] no ZooKeeper session with " + cfg.Zk +
                       " within 10s; going on without names, connecting in the background"),
            1u);

  ASSERT_TRUE(server.Start().ok());  // same port, same data
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return testing::InstanceIps(names.container(), "transferns") == std::vector<std::string>{"10.0.0.1"} &&
               testing::InstanceIps(names.container(), "heartbeatns") == std::vector<std::string>{"10.0.1.1"};
      },
      60s, 20ms));
  EXPECT_TRUE(testing::WaitFor([&] { return names.IsWatchingForTest("transferns") && names.IsWatchingForTest("heartbeatns"); },
                         30s, 20ms));
  // The watches work: a new instance shows up without waiting for the refresh.
  {
    auto client = testing::ZkClient::Connect(server.connect_string());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Create("/late/transfer/b", NameNodeData("10.0.0.2", 8433)).ok());
  }
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::InstanceIps(names.container(), "transferns") == std::vector<std::string>{"10.0.0.1", "10.0.0.2"}; }, 30s, 20ms));
  names.Stop();
  if (!returned) started.wait();
}

}  // namespace
}  // namespace vexolt::ns
