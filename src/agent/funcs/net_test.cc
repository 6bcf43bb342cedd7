/*
 * Tests the interface history and the collector against a fake host. NetHost writes /proc/net/dev
 * and the per-interface speed files under a temporary root and advances a fake clock, and each
 * Sample call runs one refresher step. Most tests take two or more samples, then run NetMetrics
 * with a fresh Registry and NetGauges. They check point names, order and values, gauge values, and
 * which interfaces are reported. Further tests cover the refresh pause, the set built by
 * NetCollector, and a writer thread racing the collector.
 */
#include "agent/funcs/net.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::funcs {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The columns of one /proc/net/dev line that the tests vary.
struct Traffic {
  // in_packets defaults to 1 because a line showing 0 received packets is never reported (see
  // idle0 below), so a default line would not show up at all.
  int64_t in_bytes = 0, in_packets = 1, in_errors = 0, in_dropped = 0;
  int64_t out_bytes = 0, out_packets = 0, out_errors = 0, out_dropped = 0;
};

std::string DevLine(const std::string& iface, const Traffic& t) {
  // Sixteen counter columns follow the name. Receive comes first: bytes, packets, errs, drop, then
  // four zeros. Transmit follows in the same order. The name is right-aligned in six columns.
  return fmt::format("{:>6}: {} {} {} {} 0 0 0 0 {} {} {} {} 0 0 0 0\n", iface, t.in_bytes, t.in_packets,
                     t.in_errors, t.in_dropped, t.out_bytes, t.out_packets, t.out_errors, t.out_dropped);
}

constexpr char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// A host whose /proc/net/dev and link speeds the test writes between refresher steps.
class NetHost {
 public:
  explicit NetHost(std::vector<std::string> prefixes = {})
      : stats_(common::HostPaths::Rooted(dir_.path()), clock_, std::move(prefixes)) {}
  void SetSpeed(const std::string& iface, const std::string& speed) {
    testing::WriteFile(dir_.Sub("sys/class/net/" + iface + "/speed"), speed + "\n");
  }
  absl::Status Sample(const std::string& lines) {
    // Rewrites the whole file, so any interface not in lines is absent from this read.
    testing::WriteFile(dir_.Sub("proc/net/dev"), kHeader + lines);
    return stats_.UpdateIfStats();
  }
  void RemoveDev() { std::filesystem::remove(dir_.Sub("proc/net/dev")); }
  void Advance(milliseconds d) { clock_.Advance(d); }
  NetStats& stats() { return stats_; }
  common::FakeClock& clock() { return clock_; }

 private:
  testing::TempDir dir_;
  common::FakeClock clock_;
  NetStats stats_;
};

// metric -> value for one interface.
std::map<std::string, double> Values(const MetricList& points, const std::string& iface) {
  // Only points tagged exactly iface=<name> count, and a later point with the same metric
  // overwrites an earlier one.
  std::map<std::string, double> out;
  for (const auto& p : points) {
    if (p.tags() == "iface=" + iface) out[p.metric()] = p.value();
  }
  return out;
}

std::vector<std::string> Reported(const MetricList& points) {
  std::vector<std::string> out;
  for (const auto& p : points) {
    // substr(6) drops the "iface=" prefix. Each reported interface has one in.bytes point, in the
    // history's sorted name order.
    if (p.metric() == "sys.host.net.in.bytes") out.push_back(p.tags().substr(6));
  }
  return out;
}

TEST(NetTest, TwelvePointsInOrder) {
  NetHost host;
  // A 1 Mb/s link keeps the percents visible: 1000 B/s in is 8000 b/s, which is 0.8% of 1 000 000
  // b/s.
  host.SetSpeed("eth0", "1");
  ASSERT_TRUE(host.Sample(DevLine("eth0", {1000, 100, 1, 2, 5000, 200, 3, 4})).ok());
  host.Advance(milliseconds(10'000));
  ASSERT_TRUE(host.Sample(DevLine("eth0", {11000, 300, 11, 12, 105000, 700, 23, 9})).ok());

  Registry registry;
  NetGauges gauges(registry);
  const MetricList points = NetMetrics(host.stats(), gauges);
  std::vector<std::string> names;
  std::vector<double> values;
  for (const auto& p : points) {
    names.push_back(p.metric());
    values.push_back(p.value());
    EXPECT_EQ(p.tags(), "iface=eth0");
    EXPECT_EQ(p.metrictype(), "gauge");
  }
  EXPECT_THAT(names,
              ElementsAre("sys.host.net.in.bytes", "sys.host.net.out.bytes", "sys.host.net.in.packets",
                          "sys.host.net.out.packets", "sys.host.net.in.errors", "sys.host.net.out.errors",
                          "sys.host.net.in.dropped", "sys.host.net.out.dropped", "sys.host.net.in.percent",
                          "sys.host.net.out.percent", "sys.host.net.in.dropped.percent",
                          "sys.host.net.out.dropped.percent"));
  // Over 10 s: 10 000 bytes in, 100 000 out; 200 and 500 packets; 10 and 20 errors; 10
  // and 5 dropped; 8 000 and 80 000 bits a second of a 1 Mb/s link.
  EXPECT_THAT(values, ElementsAre(1000, 10000, 20, 50, 1, 2, 10, 5, 0.8, 8, 5, 1));

  const prometheus::Labels eth0{{"iface", "eth0"}};
  EXPECT_EQ(gauges.InBytes->Add(eth0).Value(), 1000);
  EXPECT_EQ(gauges.OutBytes->Add(eth0).Value(), 10000);
  EXPECT_DOUBLE_EQ(gauges.InPercent->Add(eth0).Value(), 0.8);
  EXPECT_DOUBLE_EQ(gauges.OutPercent->Add(eth0).Value(), 8);
  std::vector<std::string> published;
  // The test expects exactly the four gauge families, under sys_host_net_ names.
  for (const auto& family : registry.Prometheus().Collect()) published.push_back(family.name);
  EXPECT_THAT(published, UnorderedElementsAre("sys_host_net_in_bytes", "sys_host_net_out_bytes",
                                              "sys_host_net_in_percent", "sys_host_net_out_percent"));
}

// The worked values: each case is one window of `window` ms on eth0 from `before` to
// `after`, with the link speed given (none: no speed file).
TEST(NetTest, WindowValues) {
  struct Case {
    std::string name;
    int window_ms;
    std::optional<std::string> speed;
    Traffic before, after;
    std::map<std::string, double> want;  // metric suffix -> value
  };
  // Worked through: 6 000 000 B / 60 s = 100 000 B/s, which is 0.08% of 1000 Mb/s, and 4000
  // packets / 60 s = 66.67. The points carry these as 0.1 and 66.7. Dropped percent truncates: 300
  // / 400 = 0 and 500 / 400 = 1. Backwards counters give negative rates: -4000 B / 2 s = -2000 and
  // -5 * 100 / -200 = 2. A missing, 0 or -1 speed gives 0 percent.
  const Case cases[] = {
      {"6 000 000 bytes in 60 s on 1000 Mb/s",
       60'000,
       "1000",
       {0, 1},
       {6'000'000, 4001},
       {{"in.bytes", 100000}, {"in.percent", 0.1}, {"in.packets", 66.7}}},
      {"3 of 400 dropped",
       60'000,
       "1000",
       {0, 100, 0, 7},
       {0, 500, 0, 10},
       {{"in.dropped", 3}, {"in.dropped.percent", 0}}},
      {"5 of 400 dropped",
       60'000,
       "1000",
       {0, 100, 0, 7},
       {0, 500, 0, 12},
       {{"in.dropped", 5}, {"in.dropped.percent", 1}}},
      {"dropped without packets",
       1000,
       "1000",
       {0, 1, 0, 0, 0, 0, 0, 1},
       {0, 1, 0, 4, 0, 0, 0, 6},
       {{"in.dropped.percent", 0}, {"out.dropped.percent", 0}, {"out.dropped", 5}}},
      {"59.9 s counts as 59", 59'900, "1000", {0, 1}, {5900, 2}, {{"in.bytes", 100}}},
      {"no speed file",
       1000,
       std::nullopt,
       {0, 1},
       {1'000'000, 2, 0, 0, 1'000'000, 1},
       {{"in.percent", 0}, {"out.percent", 0}, {"in.bytes", 1'000'000}}},
      {"speed 0", 1000, "0", {0, 1}, {1'000'000, 2}, {{"in.percent", 0}}},
      {"link down (-1)", 1000, "-1", {0, 1}, {1'000'000, 2}, {{"in.percent", 0}, {"out.percent", 0}}},
      {"counter went backwards",
       2000,
       "1000",
       {5000, 400, 0, 9},
       {1000, 200, 0, 4},
       {{"in.bytes", -2000}, {"in.packets", -100}, {"in.dropped", -5}, {"in.dropped.percent", 2}}},
  };
  // Each case builds its own host, so no sample carries over between cases.
  for (const Case& c : cases) {
    NetHost host;
    if (c.speed) host.SetSpeed("eth0", *c.speed);
    ASSERT_TRUE(host.Sample(DevLine("eth0", c.before)).ok());
    host.Advance(milliseconds(c.window_ms));
    ASSERT_TRUE(host.Sample(DevLine("eth0", c.after)).ok());
    Registry registry;
    NetGauges gauges(registry);
    const auto got = Values(NetMetrics(host.stats(), gauges), "eth0");
    // Every case yields twelve points, since eth0 does not contain vent and each window is at
    // least one second.
    ASSERT_EQ(got.size(), 12u) << c.name;
    for (const auto& [suffix, value] : c.want) {
      // The exact double comparison relies on the points holding the rounded values, such as 66.7.
      EXPECT_EQ(got.at("sys.host.net." + suffix), value) << c.name << ": " << suffix;
    }
    // Only this case checks the gauge, which holds the unrounded 0.08 where the point shows 0.1.
    if (c.name.starts_with("6 000 000")) {
      EXPECT_DOUBLE_EQ(gauges.InPercent->Add({{"iface", "eth0"}}).Value(), 0.08);
    }
  }
}

TEST(NetTest, VentInterfaceHasNoPercentPoints) {
  NetHost host;
  host.SetSpeed("vent0", "1000");
  ASSERT_TRUE(host.Sample(DevLine("vent0", {0, 1})).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(DevLine("vent0", {125'000, 2})).ok());
  Registry registry;
  NetGauges gauges(registry);
  const MetricList points = NetMetrics(host.stats(), gauges);
  // Ten points: the twelve minus in.percent and out.percent.
  ASSERT_EQ(points.size(), 10u);
  for (const auto& p : points)
    EXPECT_FALSE(p.metric().ends_with(".in.percent") || p.metric().ends_with(".out.percent"));
  // The gauges are still set. 125 000 B in one second is 1 000 000 b/s, which is 0.1% of 1000
  // Mb/s. Nothing went out, so the out gauge is 0.
  EXPECT_DOUBLE_EQ(gauges.InPercent->Add({{"iface", "vent0"}}).Value(), 0.1);
  EXPECT_EQ(gauges.OutPercent->Add({{"iface", "vent0"}}).Value(), 0);
}

TEST(NetTest, OnlyPrefixedInterfacesAreSampled) {
  // Only names starting with eth or bond are sampled, so lo, docker0 and idle0 are left out.
  NetHost host({"eth", "bond"});
  const std::string lines = DevLine("lo", {}) + DevLine("eth0", {}) + DevLine("eth1", {}) +
                            DevLine("bond0", {}) + DevLine("docker0", {}) +
                            DevLine("idle0", {.in_packets = 0});
  ASSERT_TRUE(host.Sample(lines).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(lines).ok());
  Registry registry;
  NetGauges gauges(registry);
  EXPECT_THAT(Reported(NetMetrics(host.stats(), gauges)), ElementsAre("bond0", "eth0", "eth1"));

  // A host without prefixes samples everything but idle0. The same gauges object is reused, which
  // only adds labels.
  NetHost all;
  ASSERT_TRUE(all.Sample(lines).ok());
  all.Advance(milliseconds(1000));
  ASSERT_TRUE(all.Sample(lines).ok());
  // idle0 never carried a packet.
  EXPECT_THAT(Reported(NetMetrics(all.stats(), gauges)),
              ElementsAre("bond0", "docker0", "eth0", "eth1", "lo"));
}

TEST(NetTest, NothingUntilTwoSamples) {
  NetHost host;
  Registry registry;
  NetGauges gauges(registry);
  // No sample at all, then a single sample: neither gives a pair, so neither gives points.
  EXPECT_TRUE(NetMetrics(host.stats(), gauges).empty());
  ASSERT_TRUE(host.Sample(DevLine("eth0", {100, 1})).ok());
  EXPECT_TRUE(NetMetrics(host.stats(), gauges).empty());
  // NetDelta returns 0 for a pair without a previous sample.
  EXPECT_EQ(host.stats().NetDelta("eth0", NetInBytes), 0);
  host.Advance(milliseconds(2000));
  ASSERT_TRUE(host.Sample(DevLine("eth0", {300, 2})).ok());
  EXPECT_EQ(host.stats().NetDelta("eth0", NetInBytes), 200);
  // 2000 ms becomes exactly 2 s.
  EXPECT_EQ(host.stats().NetDelta("eth0", NetTS), 2);
  // A name never sampled also gives 0.
  EXPECT_EQ(host.stats().NetDelta("eth9", NetInBytes), 0);
}

// Two samples less than a second apart describe no window: nothing rather than an
// infinite or undefined rate.
TEST(NetTest, WindowShorterThanASecondYieldsNothing) {
  NetHost host;
  host.SetSpeed("eth0", "1000");
  ASSERT_TRUE(host.Sample(DevLine("eth0", {0, 1}) + DevLine("eth1", {0, 1})).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(DevLine("eth0", {100, 2}) + DevLine("eth1", {0, 1})).ok());
  // The third sample comes 999 ms after the second, so the window truncates to 0 s for both
  // interfaces. Only the newest pair counts, so the earlier full second is lost.
  host.Advance(milliseconds(999));
  ASSERT_TRUE(host.Sample(DevLine("eth0", {200, 3}) + DevLine("eth1", {0, 1})).ok());
  EXPECT_EQ(host.stats().NetDelta("eth0", NetTS), 0);
  Registry registry;
  NetGauges gauges(registry);
  EXPECT_TRUE(NetMetrics(host.stats(), gauges).empty());
  // No gauge child exists, since every interface was skipped before its gauges were set.
  for (const auto& family : registry.Prometheus().Collect())
    EXPECT_TRUE(family.metric.empty()) << family.name;
}

TEST(NetTest, InterfaceGoneFromTheReadIsNoLongerReported) {
  NetHost host;
  ASSERT_TRUE(host.Sample(DevLine("eth0", {0, 1}) + DevLine("veth1", {0, 1})).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(DevLine("eth0", {10, 2}) + DevLine("veth1", {20, 2})).ok());
  Registry registry;
  NetGauges gauges(registry);
  EXPECT_THAT(Reported(NetMetrics(host.stats(), gauges)), ElementsAre("eth0", "veth1"));

  host.Advance(milliseconds(1000));
  // A read without veth1 removes it from the history entirely.
  ASSERT_TRUE(host.Sample(DevLine("eth0", {30, 3})).ok());
  EXPECT_THAT(Reported(NetMetrics(host.stats(), gauges)), ElementsAre("eth0"));
  EXPECT_EQ(host.stats().GetIfStats().count("veth1"), 0u);

  // Back again: a fresh history, reported from its second sample on.
  host.Advance(milliseconds(1000));
  // veth1 is back with only one sample, so only eth0 is reported.
  ASSERT_TRUE(host.Sample(DevLine("eth0", {40, 4}) + DevLine("veth1", {0, 1})).ok());
  EXPECT_THAT(Reported(NetMetrics(host.stats(), gauges)), ElementsAre("eth0"));
}

TEST(NetTest, FailedReadKeepsTheHistory) {
  testing::LogCapture logs;
  NetHost host;
  ASSERT_TRUE(host.Sample(DevLine("eth0", {0, 1})).ok());
  host.Advance(milliseconds(1000));
  ASSERT_TRUE(host.Sample(DevLine("eth0", {50, 2})).ok());
  // Removing the file makes the next read fail.
  host.RemoveDev();
  host.Advance(milliseconds(1000));
  ASSERT_FALSE(host.stats().UpdateIfStats().ok());
  // The test expects exactly one error line whose text after the prefix begins with the failed
  // open.
  EXPECT_EQ(logs.Count("[funcs][UpdateIfStats] collect iface stats failed: open "), 1u);
  Registry registry;
  NetGauges gauges(registry);
  // The pair from before the failure is still there: 50 B over 1 s.
  EXPECT_EQ(Values(NetMetrics(host.stats(), gauges), "eth0").at("sys.host.net.in.bytes"), 50);
}

TEST(NetTest, RefreshPause) {
  using std::chrono::seconds;
  struct Case {
    bool with_store;
    int store_net, config_net;
    seconds want;
    int store_after;
  };
  // with_store chooses whether the store is passed. store_after is the store's value afterwards
  // and is checked only when the store was passed.
  const Case cases[] = {
      {true, 30, 5, seconds(30), 30},                                // the live value wins
      {true, 0, 5, seconds(60), 60},                                 // below 1: 60, written back
      {true, -3, 5, seconds(60), 60}, {false, 0, 5, seconds(5), 0},  // no store: the snapshot
      {false, 0, 0, seconds(60), 0},
  };
  for (const Case& c : cases) {
    config::GlobalConfig live;
    live.Interval.Net = c.store_net;
    config::ConfigStore store(live);
    config::GlobalConfig snap;
    snap.Interval.Net = c.config_net;
    const auto snapshot = std::make_shared<const config::GlobalConfig>(snap);
    EXPECT_EQ(NetRefreshPause(c.with_store ? &store : nullptr, snapshot), c.want);
    // Without a store, the store keeps its own value untouched.
    EXPECT_EQ(store.Get()->Interval.Net, c.with_store ? c.store_after : c.store_net);
  }
  // With neither a store nor a configuration, the pause is the 60 s fallback.
  EXPECT_EQ(NetRefreshPause(nullptr, nullptr), std::chrono::seconds(60));
}

TEST(NetTest, CollectorSet) {
  testing::TempDir dir;
  common::FakeClock clock;
  Registry registry;
  config::GlobalConfig cfg;
  cfg.Collector.IfacePrefix = {"eth"};
  // An interval of 0 is below 1, so the first Pause returns 60 and writes 60 back to the store.
  cfg.Interval.Net = 0;
  config::ConfigStore store(cfg);
  // store.Get() is the configuration snapshot, which is also where the eth prefix is read from.
  const CollectorEnv env{common::HostPaths::Rooted(dir.path()), clock, registry, store.Get(), &store};
  CollectorSet set = NetCollector(env);
  ASSERT_EQ(set.Collectors.size(), 1u);
  EXPECT_EQ(set.Collectors[0].Name, "agent/funcs.NetMetrics");
  ASSERT_EQ(set.Samplers.size(), 1u);
  const Sampler& net = set.Samplers[0];
  EXPECT_EQ(net.Name, "net");
  ASSERT_TRUE(net.Pause);

  testing::WriteFile(dir.Sub("proc/net/dev"), kHeader + DevLine("lo", {0, 1}) + DevLine("eth0", {0, 1}));
  // Step runs one UpdateIfStats, and the empty stop token is ignored.
  net.Step({});
  EXPECT_EQ(net.Pause(), std::chrono::seconds(60));
  EXPECT_EQ(store.Get()->Interval.Net, 60);
  clock.Advance(milliseconds(60'000));
  testing::WriteFile(dir.Sub("proc/net/dev"), kHeader + DevLine("lo", {600, 2}) + DevLine("eth0", {600, 2}));
  net.Step({});
  EXPECT_EQ(net.Pause(), std::chrono::seconds(60));
  auto points = set.Collectors[0].Fn();
  ASSERT_TRUE(points.has_value());
  EXPECT_THAT(Reported(*points), ElementsAre("eth0"));
  // 600 B over the 60 s the clock advanced is 10 B/s. lo is left out by the eth prefix.
  EXPECT_EQ(Values(*points, "eth0").at("sys.host.net.in.bytes"), 10);
}

// The refresher writes while the collector reads.
TEST(NetTest, ConcurrentRefresherAndCollector) {
  NetHost host;
  Registry registry;
  NetGauges gauges(registry);
  std::atomic<bool> done{false};
  // The writer skips the file and feeds samples straight to UpdateIfStatsFrom, one second apart on
  // the fake clock.
  std::jthread writer([&] {
    for (int64_t i = 1; i <= 300; ++i) {
      std::vector<sys::NetIf> samples(2);
      samples[0].Iface = "eth0";
      // Every fifth step replaces eth1 with veth9, so interfaces keep leaving and re-entering the
      // history while the collector reads.
      samples[1].Iface = i % 5 == 0 ? "veth9" : "eth1";
      for (auto& s : samples) {
        s.InBytes = i * 100;
        s.InPackages = i;
        s.TS = host.clock().Now();
      }
      host.stats().UpdateIfStatsFrom(std::move(samples));
      host.clock().Advance(milliseconds(1000));
    }
    done = true;
  });
  size_t rounds = 0;
  // Collects at least ten times and keeps going until the writer has finished.
  while (!done || rounds < 10) {
    (void)NetMetrics(host.stats(), gauges);
    ++rounds;
  }
  writer.join();
  // Each step adds 100 bytes over one second, so the final eth0 rate is 100.
  EXPECT_EQ(Values(NetMetrics(host.stats(), gauges), "eth0").at("sys.host.net.in.bytes"), 100);
}

}  // namespace
}  // namespace vexolt::funcs
