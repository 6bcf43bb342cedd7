/*
 * Exercises KlogConfFetcher and KlogConfClient against an in-process hbs sink server, driven by
 * the fake clock of the shared gRPC test Env. FetchEnv starts the server and wires a client and a
 * fetcher with a 300s interval and a 3s wait step. Its Tick moves the fake clock under the
 * sleeping task and waits until one more run has finished. The tests check when calls happen
 * relative to name resolution and the interval, what a request carries, and how failures and empty
 * answers are logged and leave the cache.
 */
#include "agent/cron/klog_conf_fetch.h"

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/config/klog_conf.h"
#include "agent/grpc/grpc_test_env.h"
#include "agent/grpc/klog_conf.h"
#include "sink/sink_server.h"

namespace vexolt::cron {
namespace {

using namespace std::chrono_literals;
using grpc::testenv::CountOf;
using grpc::testenv::SetInstances;

::vexolt::KernelLogConfResponse Keywords(const std::vector<std::string>& names) {
  ::vexolt::KernelLogConfResponse r;
  for (const std::string& n : names) {
    auto* c = r.add_klogconfs();
    // Every keyword gets id 7, so a test can see the id carried into the cache.
    c->set_id(7);
    c->set_name(n);
    // The "s-" prefix lets a test tell the short name apart from the name.
    c->set_shortname("s-" + n);
  }
  return r;
}

struct FetchEnv : grpc::testenv::Env {
  FetchEnv() { EXPECT_TRUE(hbs.Start().ok()); }
  // Lets the task's wait pass d and waits until its next run is done.
  void Tick(std::chrono::seconds d) {
    const int64_t done = fetcher.TicksForTest();
    // The task must already be parked on the fake clock, or the advance could land before it
    // sleeps and be missed.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    // Polls for up to 2000 × 5 ms, about 10 s of real time.
    for (int i = 0; i < 2000 && fetcher.TicksForTest() == done; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(fetcher.TicksForTest(), done);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& c : *cache.GetItems()) out.push_back(c.Name);
    return out;
  }

  sink::SinkServer hbs;
  config::KlogConfCache cache;
  grpc::KlogConfClient client{cfg, pool, counters, gauges, clock};
  KlogConfFetcher fetcher{names, client, cache, clock, {.interval = 300s, .wait_step = 3s}};
};

TEST(KlogConfFetchTest, AsksOnceHbsResolvesThenEveryInterval) {
  FetchEnv env;
  env.hbs.SetKlogConfs(Keywords({"EXT4-fs error", "Out of memory"}));
  env.fetcher.Start();
  // Nothing is registered under heartbeatns yet, so both wake-ups return before FetchOnce.
  env.Tick(3s);
  env.Tick(3s);
  EXPECT_EQ(env.fetcher.Calls(), 0);  // hbs not resolvable yet: nobody is asked
  EXPECT_EQ(env.hbs.KlogConfCalls(), 0);

  SetInstances(env.names, "heartbeatns", {env.hbs.address()});
  // The first wake-up after registration calls at once and sets next_ 300s ahead.
  env.Tick(3s);
  EXPECT_EQ(env.hbs.KlogConfCalls(), 1);
  EXPECT_TRUE(env.cache.KlogConfInited());
  EXPECT_EQ(env.Names(), (std::vector<std::string>{"EXT4-fs error", "Out of memory"}));
  EXPECT_EQ(env.cache.GetItems()->front().ShortName, "s-EXT4-fs error");
  EXPECT_EQ(env.cache.GetItems()->front().Id, 7);

  // Three 3s steps put the clock only 9s past the call, short of next_.
  for (int i = 0; i < 3; ++i) env.Tick(3s);  // within the interval: no call
  EXPECT_EQ(env.hbs.KlogConfCalls(), 1);
  env.hbs.SetKlogConfs(Keywords({"I/O error"}));
  // One 300s step reaches next_; the new answer replaces the old keywords.
  env.Tick(300s);
  EXPECT_EQ(env.hbs.KlogConfCalls(), 2);
  EXPECT_EQ(env.Names(), std::vector<std::string>{"I/O error"});
  env.fetcher.Stop();
  // Both calls share a single gRPC connection.
  EXPECT_EQ(env.counters.HbsCreateGrpcConnections.load(), 1);
  const std::string logs = env.Logs();
  // The waiting line appears once although the task woke twice with hbs unresolvable.
  EXPECT_EQ(CountOf(logs, "[cron][KlogConfFetch] waiting for an hbs server in the name service: "
                          "shortname to zk node empty"),
            1u)
      << logs;
  EXPECT_EQ(CountOf(logs, "[grpc][KernelLogConf] request to hbs " + env.hbs.address() + ",body: "), 2u);
  EXPECT_EQ(CountOf(logs, "[grpc][KernelLogConf] response from hbs " + env.hbs.address() + ",body: "), 2u);
}

TEST(KlogConfFetchTest, RequestCarriesIpSessionAndTime) {
  FetchEnv env;
  SetInstances(env.names, "heartbeatns", {env.hbs.address()});
  env.hbs.SetKlogConfs(Keywords({"a"}));
  auto one = env.client.KernelLogConf();
  auto two = env.client.KernelLogConf();
  ASSERT_TRUE(one.ok()) << one.status();
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(one->klogconfs_size(), 1);
  EXPECT_EQ(one->klogconfs(0).name(), "a");
  // A 36-character hex-and-dash session id, new on every request.
  EXPECT_TRUE(RE2::FullMatch(one->sessionid(), "[0-9a-f-]{36}")) << one->sessionid();
  EXPECT_NE(one->sessionid(), two->sessionid());
  EXPECT_EQ(env.hbs.KlogConfCalls(), 2);

  // A zero deadline fails at once, like the heartbeat's.
  env.cfg.Update([](config::GlobalConfig& c) { c.Heartbeat.Timeout = 0; });
  auto late = env.client.KernelLogConf();
  EXPECT_EQ(late.status().code(), absl::StatusCode::kDeadlineExceeded);
  const std::string logs = env.Logs();
  // The first request's logged body holds the agent IP, that request's session id and the fake
  // clock's Unix seconds; the doubled braces become literal braces after fmt.
  EXPECT_TRUE(RE2::PartialMatch(logs, fmt::format(R"(\[grpc\]\[KernelLogConf\] request to hbs {},body: )"
                                                  R"(\{{"Ip":"127\.0\.0\.2","SessionId":"{}","TimeStamp":"{}"\}})",
                                                  RE2::QuoteMeta(env.hbs.address()), one->sessionid(),
                                                  env.clock.NowUnix())))
      << logs;
}

TEST(KlogConfFetchTest, FailuresLoggedOncePerStreakAndKeywordsKept) {
  FetchEnv env;
  SetInstances(env.names, "heartbeatns", {env.hbs.address()});
  env.hbs.SetKlogConfs(Keywords({"a", "b"}));
  // Success with failing_ false: logged at DEBUG only.
  EXPECT_TRUE(env.fetcher.FetchOnce());
  env.hbs.SetFailCode(14);
  // Code 14 is gRPC Unavailable; this failure starts a streak and is logged at ERROR, the next one
  // at DEBUG.
  EXPECT_FALSE(env.fetcher.FetchOnce());
  EXPECT_FALSE(env.fetcher.FetchOnce());
  SetInstances(env.names, "heartbeatns", {});
  // With no instance registered, the failure comes from name lookup, yet it continues the same
  // streak at DEBUG.
  EXPECT_FALSE(env.fetcher.FetchOnce());
  EXPECT_EQ(env.Names(), (std::vector<std::string>{"a", "b"}));
  SetInstances(env.names, "heartbeatns", {env.hbs.address()});
  env.hbs.SetFailCode(0);
  env.hbs.SetKlogConfs({});  // hbs has no keywords for this host: the installed ones stay
  // An empty answer still counts as success and ends the streak: INFO with 0 installed, while the
  // cache keeps a and b and logs that the response is none.
  EXPECT_TRUE(env.fetcher.FetchOnce());
  EXPECT_EQ(env.Names(), (std::vector<std::string>{"a", "b"}));
  env.hbs.SetFailCode(14);
  // A fresh streak, hence the second ERROR line.
  EXPECT_FALSE(env.fetcher.FetchOnce());
  // Six FetchOnce calls, counting the one that never reached hbs.
  EXPECT_EQ(env.fetcher.Calls(), 6);

  const std::string logs = env.Logs();
  EXPECT_EQ(CountOf(logs, "[cron][KlogConfFetch] fetching the kernel-log keywords from hbs failed, keeping the "
                          "installed ones (next try in 300s): hbs " +
                              env.hbs.address() + ": rpc error: code = Unavailable"),
            2u)
      << logs;
  EXPECT_EQ(CountOf(logs, "fetching the kernel-log keywords from hbs failed again: "), 2u);
  EXPECT_EQ(CountOf(logs, "[cron][KlogConfFetch] kernel-log keywords fetched again from hbs, 0 installed"), 1u);
  EXPECT_EQ(CountOf(logs, "[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: "), 1u);
}

}  // namespace
}  // namespace vexolt::cron
