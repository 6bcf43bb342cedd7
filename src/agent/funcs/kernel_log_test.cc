/*
 * Checks the kernel-log collector at two levels. KernelLog is fed directly through an alarm and a
 * keyword cache. The full source built by KernelLogCollector is also run, its follower reading a
 * fixture system log under a rooted host path on a fake clock. Both levels confirm that each
 * collection empties the matches, so the next call reports every keyword with 0.
 */
#include "agent/funcs/kernel_log.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/funcs/registry.h"
#include "common/clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"
#include "transfer.pb.h"

namespace vexolt::funcs {
namespace {

using namespace std::chrono_literals;

void Install(config::KlogConfCache& cache, const std::vector<std::pair<std::string, std::string>>& kw) {
  ::vexolt::KernelLogConfResponse resp;
  for (const auto& [name, shortName] : kw) {
    auto* c = resp.add_klogconfs();
    c->set_name(name);
    c->set_shortname(shortName);
  }
  // UpdateKlogConfCache returns how many keywords it took, and the assertion requires every pair
  // to be accepted.
  ASSERT_EQ(cache.UpdateKlogConfCache(resp), static_cast<int>(kw.size()));
}

TEST(KernelLogTest, OnePointPerMatchOrOneZeroPerSilentKeyword) {
  config::KlogConfCache conf;
  sys::kernelLogAlarm alarm;
  alarm.Append("EXT4-fs error");
  EXPECT_TRUE(KernelLog(conf, alarm).empty());  // no keywords: no points
  EXPECT_EQ(alarm.Size(), 0u);                   // and nothing piles up

  Install(conf, {{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}, {"I/O error", "io"}});
  for (const char* m : {"EXT4-fs error", "I/O error", "EXT4-fs error", "gone keyword", "EXT4-fs error"}) {
    alarm.Append(m);
  }
  const std::vector<testing::GaugePoint> want = {{"sys.host.kernel.log", "type=ext4", 1},
                                   {"sys.host.kernel.log", "type=ext4", 1},
                                   {"sys.host.kernel.log", "type=ext4", 1},
                                   {"sys.host.kernel.log", "type=oom", 0},
                                   {"sys.host.kernel.log", "type=io", 1}};
  // "gone keyword" is not a configured keyword and yields nothing. ext4's three matches come first
  // because keyword order decides the output, not match order.
  EXPECT_EQ(testing::GaugePoints(KernelLog(conf, alarm)), want);
  // The list was emptied: the next collection reports every keyword silent.
  EXPECT_EQ(testing::GaugePoints(KernelLog(conf, alarm)), (std::vector<testing::GaugePoint>{{"sys.host.kernel.log", "type=ext4", 0},
                                                                {"sys.host.kernel.log", "type=oom", 0},
                                                                {"sys.host.kernel.log", "type=io", 0}}));
}

// The source as the table builds it: the follower reads the system log under the host root
// (the fixture tree), the collector reports what it matched.
TEST(KernelLogCollectorTest, FollowerUnderTheHostRootFeedsTheCollector) {
  testing::LogCapture log;
  testing::TempDir logdir;
  config::GlobalConfig g;
  g.Log.Logdir = logdir.path();
  g.Klog.Path = "/var/log/messages";
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));  // Nov 2023
  Registry registry;
  config::KlogConfCache conf;
  CollectorEnv env{common::HostPaths::Rooted(testing::SourcePath("tests/fixtures/klog/typical")), clock, registry,
                   std::make_shared<const config::GlobalConfig>(g)};
  env.klog = &conf;

  CollectorSet set = KernelLogCollector(env);
  ASSERT_EQ(set.Collectors.size(), 1u);
  EXPECT_EQ(set.Collectors[0].Name, "agent/funcs.KernelLog");
  ASSERT_EQ(set.Samplers.size(), 1u);
  EXPECT_EQ(set.Samplers[0].Name, "klog");
  ASSERT_TRUE(set.Samplers[0].Pause);  // a thread of its own

  // Fn is dereferenced directly, so the collector is expected always to return a list.
  auto collect = [&] { return testing::GaugePoints(*set.Collectors[0].Fn()); };
  EXPECT_TRUE(collect().empty());
  {
    std::jthread follower([&](std::stop_token st) { set.Samplers[0].Step(st); });
    // Waits until one thread sleeps on the fake clock, meaning the follower is running, before the
    // keywords are installed. Advancing 3 s then wakes it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    Install(conf, {{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}, {"NIC Link is Down", "link"}});
    clock.Advance(3s);
    std::map<std::string, std::vector<double>> got;
    // Polls up to 2000 times, 5 ms apart, and keeps only 1-points, since silent keywords add
    // 0-points every round.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& [m, tags, v] : collect()) {
        if (v == 1) got[tags].push_back(v);
      }
      if (got["type=ext4"].size() >= 2 && got["type=oom"].size() >= 1) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got["type=ext4"].size(), 2u);
    EXPECT_EQ(got["type=oom"].size(), 1u);  // "kernel-audit:" is not a kernel line
    EXPECT_EQ(got["type=link"].size(), 0u);
  }  // the step returns on the stop
  // After the stop, the follower has left a non-empty record file in log.logdir.
  EXPECT_FALSE(testing::ReadFile(logdir.Sub("kernel.record")).empty());
  // The loop already took the matches, so every keyword now reports 0.
  EXPECT_EQ(collect(), (std::vector<testing::GaugePoint>{{"sys.host.kernel.log", "type=ext4", 0},
                                           {"sys.host.kernel.log", "type=oom", 0},
                                           {"sys.host.kernel.log", "type=link", 0}}));
}

}  // namespace
}  // namespace vexolt::funcs
