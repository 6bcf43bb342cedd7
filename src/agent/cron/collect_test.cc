#include "agent/cron/collect.h"

#include "agent/grpc/counters.h"
#include "agent/plugins/cmd_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vexolt::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::LogCapture;

// Polls (really) until pred holds; false after a generous limit.
template <typename P>
bool Eventually(P pred) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

funcs::MetricValue Point(const std::string& metric) { return funcs::GaugeValue(metric, 1.0, {}); }

config::GlobalConfig Config(bool enabled = true) {
  config::GlobalConfig cfg;
  cfg.Ip = "127.0.0.2";
  cfg.Transfer.Enabled = enabled;
  return cfg;
}

constexpr int64_t kStart = 1'700'000'000;  // FakeClock's initial wall time

struct Harness {
  explicit Harness(int queue_capacity, config::GlobalConfig cfg = Config())
      : config(std::move(cfg)), queue(queue_capacity) {}
  common::FakeClock clock;
  config::ConfigStore config;
  cache::ReceiveQueue queue;
  CollectCounters counters;
};

// The environment a table is built from: a host tree at root, the configuration cfg.
funcs::CollectorEnv Env(const std::string& root, common::Clock& clock, funcs::Registry& registry,
                        const config::GlobalConfig& cfg) {
  return funcs::CollectorEnv{common::HostPaths::Rooted(root), clock, registry,
                             std::make_shared<const config::GlobalConfig>(cfg)};
}

// Index of the group whose first collector is name.
size_t GroupOf(const Mappers& m, const std::string& name) {
  for (size_t i = 0; i < m.size(); ++i) {
    if (!m[i].Fs.empty() && m[i].Fs[0].Name == name) return i;
  }
  ADD_FAILURE() << "no group " << name;
  return 0;
}

// Answers every command with nothing, at once.
class NoCommands : public plugins::CommandRunner {
 public:
  plugins::CommandOutput Shell(const std::string&, std::chrono::milliseconds) override { return {}; }
  plugins::CommandOutput Exec(const std::vector<std::string>&, std::chrono::milliseconds) override { return {}; }
};

TEST(CollectTest, BuildMappersTable) {
  common::FakeClock clock;
  funcs::Registry registry;
  NoCommands commands;
  grpc::TransferCounters transfer;
  // The groups in their fixed order, each with its collectors and the interval it takes from
  // a configuration whose intervals are load 2, mem 3, cpu 4, net 5, diskio 6, agent 7 and
  // transfer 8.
  const std::vector<std::pair<std::vector<std::string>, int>> want = {
      {{"agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe"}, 8},
      {{"agent/funcs.IOStatsMetrics"}, 6},
      {{"agent/funcs.Top", "agent/funcs.SocketStatSummaryMetrics"}, 8},
      {{"agent/funcs.LoadAvgMetrics"}, 2},
      {{"agent/funcs.MemMetrics"}, 3},
      {{"agent/funcs.CpuMetrics"}, 4},
      {{"agent/funcs.NetMetrics"}, 5},
      {{"agent/funcs.DfMetrics"}, 8},
      {{"agent/funcs.AgentMetrics"}, 7},
      {{"agent/funcs.ProcessPercent"}, 8},
      {{"agent/funcs.AgentAddrResolution"}, 8},
      {{"agent/funcs.AgentRetry"}, 8},
      {{"agent/funcs.FilledDataMetrics"}, 8},
      {{"agent/funcs.KernelLog"}, 8},
      {{"agent/funcs.OpenFileNum"}, 8},
  };
  config::GlobalConfig cfg;
  cfg.Interval = {.Cpu = 4, .Net = 5, .Mem = 3, .Load = 2, .DiskIo = 6, .Agent = 7};
  cfg.Transfer.Interval = 8;
  funcs::CollectorEnv env = Env("/nonexistent", clock, registry, cfg);
  env.runner = &commands;
  env.transfer = &transfer;
  const CollectorTable t = BuildMappers(env);
  ASSERT_EQ(t.mappers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::vector<std::string> names;
    for (const auto& c : t.mappers[i].Fs) names.push_back(c.Name);
    EXPECT_EQ(names, want[i].first) << i;
    EXPECT_EQ(t.mappers[i].Interval, want[i].second) << i;
  }
  // The CPU sampler runs first in the history task's once-a-second loop; the refreshers
  // have pauses of their own.
  std::vector<std::string> samplers;
  for (const auto& s : t.samplers) samplers.push_back(s.Name + (s.Pause ? "+pause" : ""));
  EXPECT_THAT(samplers, ::testing::ElementsAre("cpu", "commonproc+pause", "disk", "net+pause", "process+pause", "klog+pause"));

  // Intervals below 1 mean 60.
  config::GlobalConfig zero;
  zero.Interval.Mem = -3;
  funcs::CollectorEnv zero_env = Env("/nonexistent", clock, registry, zero);
  zero_env.runner = &commands;
  for (const auto& g : BuildMappers(zero_env).mappers) EXPECT_EQ(g.Interval, 60);
}

// On a host without the files every host collector reports an empty list, not "no list".
TEST(CollectTest, HostCollectorsOnAnEmptyHost) {
  common::FakeClock clock;
  funcs::Registry registry;
  NoCommands commands;
  funcs::CollectorEnv env = Env("/nonexistent", clock, registry, config::GlobalConfig{});
  env.runner = &commands;
  const CollectorTable t = BuildMappers(env);
  for (const char* name : {"agent/funcs.LoadAvgMetrics", "agent/funcs.MemMetrics", "agent/funcs.CpuMetrics",
                           "agent/funcs.OpenFileNum", "agent/funcs.ProcessPercent"}) {
    const auto items = t.mappers[GroupOf(t.mappers, name)].Fs[0].Fn();
    ASSERT_TRUE(items.has_value()) << name;
    EXPECT_TRUE(items->empty()) << name;
  }
}

// Every group of the table on one fixture host: the number of points per collector, in
// order.
TEST(CollectTest, TableOnAFixtureHost) {
  testing::TempDir host;
  const std::string fixtures = testing::SourcePath("tests/fixtures/");
  testing::WriteFile(host.Sub("proc/meminfo"), testing::ReadFile(fixtures + "mem/typical/proc/meminfo"));
  testing::WriteFile(host.Sub("proc/loadavg"), testing::ReadFile(fixtures + "load/typical/proc/loadavg"));
  for (const char* rel : {"proc/sys/fs/file-nr", "proc/sys/fs/file-max", "etc/security/limits.conf"}) {
    testing::WriteFile(host.Sub(rel), testing::ReadFile(fixtures + "openfiles/example/" + rel));
  }
  common::FakeClock clock;
  funcs::Registry registry;
  NoCommands commands;
  funcs::CollectorEnv env = Env(host.path(), clock, registry, Config());
  env.runner = &commands;
  const CollectorTable t = BuildMappers(env);
  std::vector<size_t> sizes;
  for (const char* name : {"agent/funcs.LoadAvgMetrics", "agent/funcs.MemMetrics", "agent/funcs.CpuMetrics",
                           "agent/funcs.OpenFileNum"}) {
    sizes.push_back(t.mappers[GroupOf(t.mappers, name)].Fs[0].Fn()->size());
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(3u, 8u, 0u, 3u));
  const auto mem = *t.mappers[GroupOf(t.mappers, "agent/funcs.MemMetrics")].Fs[0].Fn();
  EXPECT_EQ(mem[1].metric(), "sys.host.memory.free");
  EXPECT_EQ(mem[1].value(), 8388608.0);
}

// With auto-advance the fake clock jumps to every wake-up time, so the group task runs its
// cycles back to back in simulated time until the queue is full.
TEST(CollectTest, StampsEveryPointOfACycleAlike) {
  LogCapture capture;
  Harness h(/*queue_capacity=*/6);
  h.clock.SetAutoAdvance(true);
  std::atomic<int> slow_calls{0};
  Mappers m{FuncsAndInterval{
      {{"agent/funcs.Slow",
        [&]() -> std::optional<funcs::MetricList> {
          ++slow_calls;
          h.clock.Advance(milliseconds(2500));  // takes 2.5 s
          funcs::MetricList l;
          l.push_back(Point("a"));
          l.push_back(Point("b"));
          return l;
        }},
       {"agent/funcs.Empty", [] { return std::optional<funcs::MetricList>(funcs::MetricList{}); }},
       {"agent/funcs.Nil", [] { return std::optional<funcs::MetricList>(); }},
       {"agent/funcs.One",
        [] { return std::optional<funcs::MetricList>(funcs::MetricList{Point("c")}); }}},
      5}};
  Scheduler s(std::move(m), h.config, h.queue, h.counters, h.clock);
  s.SetRandForTest([](int64_t n) { return n - 1; });  // the largest start offset
  s.Collect();
  EXPECT_EQ(s.GroupCount(), 1u);

  // Two cycles fill the queue; the third waits in the queue with its points counted.
  ASSERT_TRUE(Eventually([&] { return h.counters.BuiltInProcesNum.load() == 9; }));
  s.Stop();
  const auto points = h.queue.Drain();
  ASSERT_EQ(points.size(), 6u);
  // Collect waits 1 s, the offset is 4 s, the first tick one period later: 10 s; the next
  // tick 5 s after that, although the cycle took 2.5 s.
  const int64_t want_ts[] = {kStart + 10, kStart + 10, kStart + 10,
                             kStart + 15, kStart + 15, kStart + 15};
  const char* want_metric[] = {"a", "b", "c", "a", "b", "c"};
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].metric(), want_metric[i]);
    EXPECT_EQ(points[i].timestamp(), want_ts[i]) << i;
    EXPECT_EQ(points[i].frequency(), 5);
    EXPECT_EQ(points[i].endpoint(), "127.0.0.2");
  }
  EXPECT_EQ(h.counters.BuiltInCurrentLatency.load(), 2500);
  EXPECT_EQ(h.counters.BuiltInMaxLatency.load(), 2500);
  // End of the second cycle: 15 s + 2.5 s.
  EXPECT_EQ(h.counters.LastUploadTime.load(), kStart + 17);

  const std::string logged = capture.Text();
  EXPECT_THAT(logged,
              HasSubstr("[INFO][cron][collect] items length is 0, func name: agent/funcs.Empty\n"));
  EXPECT_THAT(logged,
              HasSubstr("[ERROR][cron][collect] items is nil, func name: agent/funcs.Nil\n"));
}

TEST(CollectTest, TicksMissedDuringALongCycleAreDropped) {
  Harness h(/*queue_capacity=*/4);
  h.clock.SetAutoAdvance(true);
  std::atomic<int> calls{0};
  Mappers m{FuncsAndInterval{{{"agent/funcs.Once",
                               [&]() -> std::optional<funcs::MetricList> {
                                 if (++calls == 1) h.clock.Advance(seconds(5));  // 2.5 periods
                                 return funcs::MetricList{Point("x")};
                               }}},
                             2}};
  Scheduler s(std::move(m), h.config, h.queue, h.counters, h.clock);
  s.SetRandForTest([](int64_t) { return 0; });
  s.Collect();
  ASSERT_TRUE(Eventually([&] { return h.counters.BuiltInProcesNum.load() == 5; }));
  s.Stop();
  const auto points = h.queue.Drain();
  ASSERT_EQ(points.size(), 4u);
  // Ticker created at +1 s: ticks at 3, 5, 7, 9, 11. The first cycle runs 3..8; of the
  // ticks at 5 and 7 one is kept and starts a cycle at once (8), then the grid resumes.
  const int64_t want[] = {kStart + 3, kStart + 8, kStart + 9, kStart + 11};
  for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i].timestamp(), want[i]) << i;
  EXPECT_EQ(h.counters.BuiltInMaxLatency.load(), 5000);
  EXPECT_EQ(h.counters.BuiltInCurrentLatency.load(), 0);
}

TEST(CollectTest, TransferDisabledStartsNoGroup) {
  LogCapture capture;
  Harness h(10, Config(/*enabled=*/false));
  h.clock.SetAutoAdvance(true);
  std::atomic<int> calls{0};
  Mappers m{FuncsAndInterval{{{"agent/funcs.X",
                               [&]() -> std::optional<funcs::MetricList> {
                                 ++calls;
                                 return funcs::MetricList{Point("x")};
                               }}},
                             1}};
  Scheduler s(std::move(m), h.config, h.queue, h.counters, h.clock);
  const auto before = h.clock.Now();
  s.Collect();
  EXPECT_EQ(h.clock.Now() - before, seconds(1));
  EXPECT_EQ(s.GroupCount(), 0u);
  s.Stop();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(h.queue.Len(), 0u);
  const std::string logged = capture.Text();
  EXPECT_THAT(logged, HasSubstr("[WARN][cron][Collect] transfer is disable\n"));
}

TEST(CollectTest, StopEndsAWaitingCollect) {
  Harness h(10);
  Scheduler s(Mappers{FuncsAndInterval{{}, 1}}, h.config, h.queue, h.counters, h.clock);
  std::jthread collect([&] { s.Collect(); });
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  s.Stop();
  collect.join();
  EXPECT_EQ(s.GroupCount(), 0u);
}

// At the agent's stop: the queue closes, so a cycle waiting on a full queue hands over its
// remaining points; a cycle still collecting is waited for up to the deadline; no new cycle
// starts afterwards.
TEST(CollectTest, StopWithinLetsCyclesInProgressHandOverEveryPoint) {
  Harness h(/*queue_capacity=*/2);
  h.clock.SetAutoAdvance(true);
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  Mappers m{FuncsAndInterval{{{"agent/funcs.Five",
                               [&]() -> std::optional<funcs::MetricList> {
                                 if (++calls == 2) {
                                   while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
                                 }
                                 funcs::MetricList l;
                                 for (int i = 0; i < 5; ++i) l.push_back(Point("p" + std::to_string(i)));
                                 return l;
                               }}},
                             1}};
  Scheduler s(std::move(m), h.config, h.queue, h.counters, h.clock);
  s.SetRandForTest([](int64_t) { return 0; });
  s.Collect();
  // The first cycle waits on the full queue with three points.
  ASSERT_TRUE(Eventually([&] { return h.queue.Len() == 2 && h.counters.BuiltInProcesNum.load() == 5; }));
  h.queue.Close();
  // ... and hands them over; the second cycle is now collecting and holds on.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
  EXPECT_FALSE(s.StopWithin(std::chrono::steady_clock::now() + milliseconds(50)));
  release = true;
  EXPECT_TRUE(s.StopWithin(std::chrono::steady_clock::now() + seconds(10)));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(h.queue.Drain().size(), 10u);
}

// The CPU group from the table: its first cycle finds no history yet, the next one a full
// history taken by the table's own sampler.
TEST(CollectTest, CpuGroupFromTheTable) {
  LogCapture capture;
  testing::TempDir host;
  const std::string fixtures = testing::SourcePath("tests/fixtures/cpu/");
  funcs::Registry registry;
  config::GlobalConfig cfg = Config();
  cfg.Interval.Cpu = 1;
  Harness h(/*queue_capacity=*/54, cfg);
  NoCommands commands;
  funcs::CollectorEnv env = Env(host.path(), h.clock, registry, cfg);
  env.runner = &commands;
  CollectorTable t = BuildMappers(env);
  ASSERT_EQ(t.samplers[0].Name, "cpu");
  const funcs::Sampler cpu_sampler = t.samplers[0];
  // The CPU group alone.
  Mappers m{t.mappers[GroupOf(t.mappers, "agent/funcs.CpuMetrics")]};
  std::atomic<int> calls{0};
  m[0].Fs[0].Fn = [&, inner = m[0].Fs[0].Fn] {
    auto r = inner();
    ++calls;
    return r;
  };
  Scheduler s(std::move(m), h.config, h.queue, h.counters, h.clock);
  s.SetRandForTest([](int64_t) { return 0; });

  std::jthread collect([&] { s.Collect(); });
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  h.clock.Advance(seconds(1));
  collect.join();
  ASSERT_TRUE(h.clock.WaitForSleepers(1));  // the group waits for its first tick
  h.clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  EXPECT_EQ(h.queue.Len(), 0u);
  EXPECT_EQ(h.counters.LastUploadTime.load(), 0);

  testing::WriteFile(host.Sub("proc/stat"), testing::ReadFile(fixtures + "four-cpus/proc/stat"));
  cpu_sampler.Step({});
  testing::WriteFile(host.Sub("proc/stat"), testing::ReadFile(fixtures + "four-cpus-1s/proc/stat"));
  cpu_sampler.Step({});
  h.clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return h.counters.LastUploadTime.load() != 0; }));
  s.Stop();

  const auto points = h.queue.Drain();
  ASSERT_EQ(points.size(), 54u);
  for (const auto& p : points) {
    EXPECT_EQ(p.frequency(), 1);
    EXPECT_EQ(p.timestamp(), kStart + 3);
    EXPECT_EQ(p.endpoint(), "127.0.0.2");
  }
  EXPECT_EQ(h.counters.BuiltInProcesNum.load(), 54);
  EXPECT_EQ(h.counters.LastUploadTime.load(), kStart + 3);
  EXPECT_THAT(
      capture.Text(),
      HasSubstr("[INFO][cron][collect] items length is 0, func name: agent/funcs.CpuMetrics\n"));
}

// The table's CPU sampler in the history task: the first sample at once, the next one
// second later, so the collector finds its pair.
TEST(CollectTest, HistorySamplesEverySecond) {
  testing::TempDir host;
  const std::string fixtures = testing::SourcePath("tests/fixtures/cpu/");
  testing::WriteFile(host.Sub("proc/stat"), testing::ReadFile(fixtures + "four-cpus/proc/stat"));
  funcs::Registry registry;
  common::FakeClock clock;
  config::GlobalConfig cfg;
  CollectorTable t = BuildMappers(Env(host.path(), clock, registry, cfg));
  const CollectorFn cpu_metrics = t.mappers[GroupOf(t.mappers, "agent/funcs.CpuMetrics")].Fs[0].Fn;
  // The CPU sampler alone (the refreshers of the other sources would sleep on the clock too).
  std::erase_if(t.samplers, [](const funcs::Sampler& s) { return s.Name != "cpu"; });
  DataHistory history(std::move(t.samplers), clock);
  history.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the first sample comes at once
  EXPECT_TRUE(cpu_metrics()->empty());

  testing::WriteFile(host.Sub("proc/stat"), testing::ReadFile(fixtures + "four-cpus-1s/proc/stat"));
  clock.Advance(milliseconds(999));
  EXPECT_TRUE(cpu_metrics()->empty());
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return cpu_metrics()->size() == 54u; }));
  history.Stop();
}

// Samplers registered with the history task: those without a pause share the
// once-a-second loop in registration order; one with a pause runs on its own, step first,
// its pause asked again after every step and never below one second.
TEST(CollectTest, HistoryRunsRegisteredSamplers) {
  common::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> steps;  // guarded by mu
  auto record = [&](std::string what) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(what));
  };
  auto count = [&](const std::string& what) {
    std::lock_guard lk(mu);
    return std::count(steps.begin(), steps.end(), what);
  };
  std::atomic<int> pause_s{3};
  std::atomic<int> pause_calls{0};
  std::vector<funcs::Sampler> samplers{
      {"a", [&](std::stop_token) { record("a"); }, {}},
      {"slow", [&](std::stop_token) { record("slow"); },
       [&] {
         ++pause_calls;
         return seconds(pause_s.load());
       }},
      {"b", [&](std::stop_token) { record("b"); }, {}}};
  DataHistory history(std::move(samplers), clock);
  history.Start();
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(count("a"), 1);
  EXPECT_EQ(count("b"), 1);
  EXPECT_EQ(count("slow"), 1);

  for (int i = 0; i < 3; ++i) {
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return count("b") == i + 2; }));
    ASSERT_TRUE(clock.WaitForSleepers(2));
  }
  // The refresher's second step comes after 3 s.
  ASSERT_TRUE(Eventually([&] { return count("slow") == 2 && pause_calls.load() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  {
    std::lock_guard lk(mu);
    std::vector<std::string> loop;
    for (const auto& s : steps) {
      if (s != "slow") loop.push_back(s);
    }
    EXPECT_THAT(loop, ::testing::ElementsAre("a", "b", "a", "b", "a", "b", "a", "b"));
  }

  pause_s = 0;  // taken as one second
  clock.Advance(seconds(3));
  ASSERT_TRUE(Eventually(
      [&] { return count("slow") == 3 && pause_calls.load() == 3 && count("b") == 5; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return count("slow") == 4; }));
  history.Stop();
}

}  // namespace
}  // namespace vexolt::cron
