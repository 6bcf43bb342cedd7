/*
 * Tests the heartbeat task and the HbsClient call it makes against a local sink server, using a
 * fake clock so each interval is advanced by hand. HeartbeatEnv extends the shared gRPC test
 * environment: it sets the alive interval, starts the sink, and gives the client and the task the
 * same configuration, pool, counters and clock. Tick drives exactly one signal. The cases check
 * request and log formats, connection reuse, the count reset after kAliveCountLimit, and that
 * failed signals neither stop the task nor repeat a count.
 */
#include "agent/cron/heartbeat.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/grpc/grpc_test_env.h"
#include "agent/grpc/heartbeat_alive.h"
#include "sink/sink_server.h"

namespace vexolt::cron {
namespace {

using grpc::testenv::CountOf;
using grpc::testenv::SetInstances;

struct HeartbeatEnv : grpc::testenv::Env {
  explicit HeartbeatEnv(int aliveInterval) : Env(Config(aliveInterval)) { EXPECT_TRUE(hbs.Start().ok()); }
  static config::GlobalConfig Config(int aliveInterval) {
    auto c = grpc::testenv::BaseConfig();
    c.Heartbeat.AliveInterval = aliveInterval;
    return c;
  }
  // Lets the task sleep one interval and waits until that signal is done.
  void Tick(std::chrono::seconds d) {
    // The finished count is taken before advancing, so the wait below looks for exactly one more
    // signal.
    const int64_t done = task.SignalsForTest();
    // The clock is advanced only once the task sleeps, so the advance cannot pass before its sleep
    // begins.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    // Polls at most 1000 times at 5 ms, about five seconds, because the signal completes on the
    // task's own thread.
    for (int i = 0; i < 1000 && task.SignalsForTest() == done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(task.SignalsForTest(), done + 1);
  }
  std::vector<int64_t> CountsSent() {
    std::vector<int64_t> out;
    for (const auto& r : hbs.HeartbeatRequests()) out.push_back(r.count());
    return out;
  }

  sink::SinkServer hbs;
  grpc::HbsClient client{cfg, pool, counters, gauges, clock};
  // Declared last, so it is destroyed first; its destructor stops the loop while the client and
  // the server still exist.
  Heartbeat task{cfg, client, clock};
};

TEST(HeartbeatTest, MineHeartbeatAliveSendsAndReusesConnection) {
  HeartbeatEnv env(10);
  auto failed = env.client.MineHeartbeatAlive(1);
  // No instance is listed under the heartbeat name yet, so the call fails before any request is
  // sent.
  EXPECT_EQ(failed.status().message(), "shortname to zk node empty");
  SetInstances(env.names, "heartbeatns", {env.hbs.address()});
  ::vexolt::HeartbeatAliveResponse last;
  for (int64_t count : {5, 6}) {
    auto reply = env.client.MineHeartbeatAlive(count);
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(reply->count(), count);
    last = *reply;
  }
  const auto reqs = env.hbs.HeartbeatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ip(), grpc::testenv::kAgentIp);
  // The request timestamp comes from the fake clock, which has not moved.
  EXPECT_EQ(reqs[0].timestamp(), env.clock.NowUnix());
  EXPECT_TRUE(RE2::FullMatch(reqs[0].sessionid(), "[0-9a-f-]{36}"));
  // Each call carries a fresh session id.
  EXPECT_NE(reqs[0].sessionid(), reqs[1].sessionid());
  // Two calls but one connection created: the second call reuses the pooled connection.
  EXPECT_EQ(env.counters.HbsCreateGrpcConnections.load(), 1);
  EXPECT_EQ(env.Gauge("heartbeat_connections_create", "HbsCreate"), 1);
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{env.hbs.address(), 1}}));

  // A zero deadline fails at once; the connection still goes back to the pool.
  env.cfg.Update([](config::GlobalConfig& c) { c.Heartbeat.Timeout = 0; });
  auto late = env.client.MineHeartbeatAlive(7);
  EXPECT_EQ(late.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{env.hbs.address(), 1}}));

  const std::string logs = env.Logs();
  const std::string addr = env.hbs.address();
  // The address after "add:" is empty because the lookup found no instance.
  EXPECT_EQ(CountOf(logs, "[grpc][MineHeartbeatAlive] connect to hbs failed, add:, error:shortname to zk node empty\n"),
            1u)
      << logs;
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][MineHeartbeatAlive] request to hbs {},body: {{\"Ip\":\"127.0.0.2\","
                                      "\"SessionId\":\"{}\",\"TimeStamp\":{},\"Count\":5}}",
                                      addr, reqs[0].sessionid(), reqs[0].timestamp())),
            1u);
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][MineHeartbeatAlive] response from hbs {},body: "
                                      "{{\"Ip\":\"{}\",\"Count\":6,\"TimeStamp\":{}}}",
                                      addr, last.ip(), last.timestamp())),
            1u);
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][MineHeartbeatAlive]get response from hbs {} failed: rpc error: "
                                      "code = DeadlineExceeded",
                                      addr)),
            1u);
}

TEST(HeartbeatTest, CountsRunOnAndResetAfterOneYear) {
  HeartbeatEnv env(10);
  SetInstances(env.names, "heartbeatns", {env.hbs.address()});
  env.task.Start();
  for (int i = 0; i < 3; ++i) env.Tick(std::chrono::seconds(10));
  // Counts start at 1 because the task increments before sending.
  EXPECT_EQ(env.CountsSent(), (std::vector<int64_t>{1, 2, 3}));
  env.task.Stop();

  // One below the limit, so the first signal of the second run carries the limit itself.
  env.task.SetStartCountForTest(kAliveCountLimit - 1);
  env.task.Start();
  for (int i = 0; i < 3; ++i) env.Tick(std::chrono::seconds(10));
  env.task.Stop();
  EXPECT_EQ(env.CountsSent(), (std::vector<int64_t>{1, 2, 3, kAliveCountLimit, 1, 2}));
  const std::string logs = env.Logs();
  EXPECT_EQ(CountOf(logs, "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!\n"),
            1u);
  // The duration is the 10 s interval in nanoseconds.
  EXPECT_TRUE(RE2::PartialMatch(logs, fmt::format(R"(\[cron\]\[UpdateHeartbeatAlive\] Count {} alive signal )"
                                                  R"(got response, timestamp: [1-9]\d*, duration:10000000000\n)",
                                                  kAliveCountLimit)))
      << logs;
  EXPECT_EQ(CountOf(logs, "alive signal got response"), 6u);
  // One connection serves all six signals across both task runs.
  EXPECT_EQ(env.counters.HbsCreateGrpcConnections.load(), 1);
}

TEST(HeartbeatTest, FailedSignalsDoNotStopTheTaskOrRepeatCounts) {
  HeartbeatEnv env(0);  // below 1: every 60 s
  env.task.Start();
  env.Tick(std::chrono::seconds(60));  // no instance listed
  SetInstances(env.names, "heartbeatns", {env.hbs.address()});
  env.Tick(std::chrono::seconds(60));
  env.task.Stop();
  // The first signal failed but still used count 1, so the only request received carries 2.
  EXPECT_EQ(env.CountsSent(), (std::vector<int64_t>{2}));
  const std::string logs = env.Logs();
  EXPECT_EQ(CountOf(logs, "[grpc][MineHeartbeatAlive] connect to hbs failed, add:, error:"), 1u);
  EXPECT_EQ(CountOf(logs, "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 1: "
                          "shortname to zk node empty"),
            1u)
      << logs;
  EXPECT_EQ(CountOf(logs, "alive signal got response, timestamp: "), 1u);
  // 60 s in nanoseconds; it appears once because only one signal got a response.
  EXPECT_EQ(CountOf(logs, "duration:60000000000\n"), 1u);
}

}  // namespace
}  // namespace vexolt::cron
