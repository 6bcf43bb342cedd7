/*
 * Checks the /api/stats document of SelfStats end to end. WriteSelfProc lays out a small /proc
 * tree under a temporary directory, and a FakeClock fixes the present, so the process figures come
 * out as exact numbers. The request goes through AddManagementRoutes and Router::Dispatch, so
 * status, content type and the body as served are covered too. Further tests cover a directory
 * with no proc files, the real process with only bounds checked, and six threads requesting at
 * once, each of which must get a complete document.
 */
#include "agent/http/stats.h"

#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cron/collect.h"
#include "agent/grpc/counters.h"
#include "agent/http/management.h"
#include "agent/http/push.h"
#include "agent/plugins/plugin_stats.h"
#include "common/clock.h"
#include "testing/temp_dir.h"

namespace vexolt::http {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Full statistic name: "vexolt.", the name, then kStatSuffix; e.g. K("collect.total.data") gives
// "vexolt.collect.total.data{module=agent,type=gauge,interface=Update,protocol=grpc}".
std::string K(std::string_view name) { return "vexolt." + std::string(name) + std::string(kStatSuffix); }

// The keys of every object in the text, checked in the order they appear.
void ExpectKeysInByteOrder(const nlohmann::ordered_json& j, const std::string& where = "") {
  // Only objects carry keys; the recursion ends at scalars and does not go into arrays.
  if (!j.is_object()) return;
  std::string prev;
  bool first = true;
  // ordered_json keeps the keys in the order of the text, so this loop sees the order the server
  // wrote; plain json would sort them and hide any disorder.
  for (const auto& [k, v] : j.items()) {
    if (!first) {
      // std::string comparison orders by byte value, and strictly less is required between
      // neighbours.
      EXPECT_LT(prev, k) << "at " << where;
    }
    prev = k;
    first = false;
    // where grows into a path such as "/proc/<key>", so a failure names the object it was found
    // in.
    ExpectKeysInByteOrder(v, where + "/" + k);
  }
}

// A /proc tree of a process that started 100 s after boot and used 3 s of CPU.
constexpr int64_t kBtime = 1'700'000'000;

void WriteSelfProc(const TempDir& dir) {
  // Times in stat are in clock ticks, so each is written as seconds times tck: utime 2 s and stime
  // 1 s (3 s of CPU), starttime 100 s after boot. The command "(agent (x))" holds a space and
  // inner parentheses, so its end cannot be found by splitting on spaces or by taking the first
  // ')'.
  const long tck = sysconf(_SC_CLK_TCK);
  // Fields 3..22: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime.
  WriteFile(dir.Sub("proc/self/stat"),
            "4242 (agent (x)) S 1 4242 4242 0 -1 4194560 10 0 0 0 " + std::to_string(2 * tck) + " " +
                std::to_string(tck) + " 0 0 20 0 9 0 " + std::to_string(100 * tck) +
                " 100000 2000 18446744073709551615\n");
  // VmRSS is in KiB: 5243904 / 1024 = 5121 MiB exactly; Threads gives the goroutines figure, 9.
  WriteFile(dir.Sub("proc/self/status"), "Name:\tagent\nVmRSS:\t  5243904 kB\nThreads:\t9\n");
  // btime puts boot at kBtime, so the process started at kBtime + 100.
  WriteFile(dir.Sub("proc/stat"), "cpu  1 2 3 4 5 6 7 8 9 10\nbtime " + std::to_string(kBtime) + "\n");
}

// The counter objects that StatsSources refers to; each test keeps them alive longer than its
// SelfStats.
struct Sources {
  grpc::TransferCounters transfer;
  cron::CollectCounters collect;
  plugins::PluginStats plugins;
  PushCounters push;
};

TEST(SelfStatsTest, DocumentFromAReadableProc) {
  TempDir dir;
  WriteSelfProc(dir);
  // 900 s after the start: 3 s of CPU is 0.333...%.
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(kBtime + 100 + 900)));
  Sources s;
  // With 10 built-in points and 25 transfer successes the test expects collect.failed.data to be
  // 15.0, the difference of the two, written as a float.
  s.collect.BuiltInProcesNum = 10;
  s.transfer.TransferSuccessNum = 25;  // more accepted than produced (pushed points)
  s.collect.LastUploadTime = 1234;
  s.push.ThirdPartFailedNum = 3;
  s.push.ThirdPartGrayFailedNum = 4;
  s.transfer.HbsCreateGrpcConnections = 2;
  // Both pools are null, so their figures show up as empty objects, as checked for the transfer
  // connection count below.
  SelfStats stats(StatsSources{s.transfer, s.collect, s.plugins, s.push, nullptr, nullptr,
                               common::HostPaths::Rooted(dir.path()), clock});
  Router router;
  config::ConfigStore cfg;
  // The document is fetched through the management routes, so the test also covers status, content
  // type and the body as served.
  AddManagementRoutes(router, ManagementDeps{cfg, stats, nullptr, nullptr});
  Response r = router.Dispatch(Request{"GET", "/api/stats", "", {}, "", Listener::kHost});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, kJsonType);
  // The body ends at the closing brace, with no trailing newline.
  EXPECT_FALSE(r.body.ends_with("\n"));
  // Parsed as ordered_json so the next call sees the keys in the order of the body.
  auto doc = nlohmann::ordered_json::parse(r.body);
  ExpectKeysInByteOrder(doc);

  const std::map<std::string, std::set<std::string>> want_keys = {
      {"transferconninfo",
       {K("create.grpc.transfer.connections"), K("current.grpc.transfer.connections.num"),
        K("current.grpc.transfer.connections.time")}},
      {"hbsconninfo",
       {K("create.grpc.hbs.connections"), K("current.grpc.hbs.connections.num"), K("current.grpc.hbs.connections.time")}},
      {"buildin", {K("collect.build.in.data"), K("collect.build.current.latency"), K("collect.build.max.latency")}},
      {"plugin",
       {K("collect.plugin.current.latency"), K("collect.plugin.max.latency"), K("collect.plugin.failed.num")}},
      {"data",
       {K("collect.total.data"), K("collect.success.data"), K("collect.failed.data"), K("collect.plugin.data"),
        K("retry.request"), K("gray.retry.request")}},
      {"thirdpart",
       {K("thirdpart.success.data"), K("thirdpart.failed.req"), K("thirdpart.invalid.points"),
        K("thirdpart.transfer.current.latency"), K("thirdpart.transfer.max.latency"), K("thirdpart.gray.success.data"),
        K("thirdpart.gray.transfer.current.latency"), K("thirdpart.gray.transfer.max.latency"),
        K("thirdpart.gray.failed.req"), K("thirdpart.gray.invalid.points")}},
      {"transfer", {K("collect.transfer.current.latency"), K("collect.transfer.max.latency")}},
      {"proc",
       {K("collect.LastUploadTime"), K("collect.memUsage(m)"), K("collect.cpuPercent"), K("collect.goroutines"),
        K("collect.startTime")}},
  };
  // Exactly the eight groups, no extra one.
  ASSERT_EQ(doc.size(), want_keys.size());
  for (const auto& [group, keys] : want_keys) {
    SCOPED_TRACE(group);
    ASSERT_TRUE(doc.contains(group));
    std::set<std::string> got;
    for (const auto& [k, v] : doc[group].items()) got.insert(k);
    EXPECT_EQ(got, keys);
  }
  // With a default PluginStats each plugin figure is an empty object.
  for (const auto& [k, v] : doc["plugin"].items()) EXPECT_EQ(v, nlohmann::ordered_json::object()) << k;
  EXPECT_EQ(doc["transferconninfo"][K("current.grpc.transfer.connections.num")], nlohmann::ordered_json::object());
  EXPECT_EQ(doc["hbsconninfo"][K("create.grpc.hbs.connections")], 2);
  EXPECT_EQ(doc["data"][K("collect.total.data")], 10);
  // nlohmann compares numbers by value across integer and float, so the float type is checked on
  // its own before the value.
  EXPECT_TRUE(doc["data"][K("collect.failed.data")].is_number_float());
  EXPECT_EQ(doc["data"][K("collect.failed.data")], 15.0);
  EXPECT_EQ(doc["thirdpart"][K("thirdpart.failed.req")], 3);
  EXPECT_EQ(doc["thirdpart"][K("thirdpart.gray.failed.req")], 4);

  const auto& proc = doc["proc"];
  EXPECT_EQ(proc[K("collect.LastUploadTime")], 1234);
  EXPECT_EQ(proc[K("collect.memUsage(m)")], 5121);  // 5243904 KiB
  EXPECT_EQ(proc[K("collect.cpuPercent")], 0.33);
  EXPECT_EQ(proc[K("collect.goroutines")], 9);
  const std::string start = proc[K("collect.startTime")];
  // Either Z or a numeric offset is accepted, as the text depends on the local zone of the machine
  // running the test.
  EXPECT_TRUE(std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << start;
  // Start time is btime + starttime / ticks = kBtime + 100 seconds.
  EXPECT_EQ(start, LocalRfc3339(kBtime + 100));
}

// Nothing under the root is readable: figures that can fail leave their keys out instead of
// showing null, goroutines falls back to 0, and the counters keep their defaults.
TEST(SelfStatsTest, UnreadableProcLeavesTheProcessFiguresOut) {
  TempDir dir;  // no proc files at all
  common::FakeClock clock;
  Sources s;
  SelfStats stats(StatsSources{s.transfer, s.collect, s.plugins, s.push, nullptr, nullptr,
                               common::HostPaths::Rooted(dir.path()), clock});
  auto doc = stats.setStatsuntime();
  // All eight groups are present even when every proc read fails.
  ASSERT_EQ(doc->size(), 8u);
  const auto& proc = (*doc)["proc"];
  EXPECT_FALSE(proc.contains(K("collect.memUsage(m)")));
  EXPECT_FALSE(proc.contains(K("collect.cpuPercent")));
  EXPECT_FALSE(proc.contains(K("collect.startTime")));
  EXPECT_EQ(proc[K("collect.goroutines")], 0);
  EXPECT_EQ(proc[K("collect.LastUploadTime")], 0);
  EXPECT_EQ((*doc)["data"][K("collect.failed.data")], 0.0);
}

// A default HostPaths and the system clock; the values depend on the running process, so only
// presence and bounds are checked.
TEST(SelfStatsTest, RealProcessFigures) {
  Sources s;
  SelfStats stats(StatsSources{s.transfer, s.collect, s.plugins, s.push, nullptr, nullptr, common::HostPaths{},
                               common::SystemClock()});
  auto doc = stats.setStatsuntime();
  const auto& proc = (*doc)["proc"];
  ASSERT_TRUE(proc.contains(K("collect.memUsage(m)")));
  EXPECT_GE(proc[K("collect.cpuPercent")].get<double>(), 0);
  EXPECT_GE(proc[K("collect.goroutines")].get<int64_t>(), 1);
  EXPECT_TRUE(proc.contains(K("collect.startTime")));
}

// Six threads send 30 requests each while bumping a counter; a document built from a half-finished
// state or a damaged body shows up as a wrong group size or a parse failure.
TEST(SelfStatsTest, ConcurrentRequestsGetWholeDocuments) {
  Sources s;
  SelfStats stats(StatsSources{s.transfer, s.collect, s.plugins, s.push, nullptr, nullptr, common::HostPaths{},
                               common::SystemClock()});
  Router router;
  config::ConfigStore cfg;
  AddManagementRoutes(router, ManagementDeps{cfg, stats, nullptr, nullptr});
  // One list per thread, so the threads never write to a shared container.
  std::vector<std::string> failures[6];
  {
    // The jthreads join when this block ends, so the failure lists are read only after every
    // thread has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 30; ++i) {
          s.collect.BuiltInProcesNum.fetch_add(1);
          Response r = router.Dispatch(Request{"GET", "/api/stats", "", {}, "", Listener::kLoopback});
          // No exceptions: a broken body becomes a discarded value that is recorded, instead of
          // throwing on a worker thread.
          auto doc = nlohmann::json::parse(r.body, nullptr, false);
          if (r.status != 200 || doc.is_discarded() || doc.size() != 8 || doc["data"].size() != 6 ||
              doc["thirdpart"].size() != 10 || doc["proc"].size() != 5) {
            failures[t].push_back(r.body);
          }
        }
      });
    }
  }
  // The message after << is evaluated only when the expectation fails, so front() is reached only
  // on a non-empty list.
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

}  // namespace
}  // namespace vexolt::http
