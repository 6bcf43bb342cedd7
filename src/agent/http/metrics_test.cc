/*
 * Tests the "/api/metrics" route and its helpers against a fixture /proc written into a temp
 * directory. ProcFixture supplies the process files, MetricsEnv registers the published gauges,
 * sets three of them, mounts the route and dispatches GET requests through the Router, and the
 * tests search the exposition text for exact lines. The tests also check that ProcessFamilies
 * gives nothing for an unreadable /proc and that RegisterPublishedGauges can be repeated. A last
 * test runs promtool on a scrape when it is installed.
 */
#include "agent/http/metrics.h"

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vexolt::http {
namespace {

using vexolt::testing::TempDir;
using vexolt::testing::WriteFile;

// A fixture /proc of a process named "my (agent)": utime 250, stime 50 ticks, 7 threads,
// started 5000 ticks after boot, 100 MiB virtual, 2560 resident pages, three open
// descriptors, a soft limit of 1024 open files; booted at 1700000000.
struct ProcFixture {
  // The name holds a space and nested parentheses, so the expected values below only come out
  // right if the fields after the name are still found. With 100 ticks per second the CPU time is
  // (250+50)/100 = 3 s and the start time is 1700000000 + 5000/100 = 1700000050.
  ProcFixture() {
    WriteFile(dir.Sub("proc/self/stat"),
              "1234 (my (agent)) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 5000 104857600 2560 "
              "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
    // Only the btime line matters here; it is the boot time that the start ticks are added to.
    WriteFile(dir.Sub("proc/stat"), "cpu  1 2 3 4 5 6 7 0 0 0\nbtime 1700000000\nprocesses 9\n");
    WriteFile(dir.Sub("proc/self/limits"),
              "Limit                     Soft Limit           Hard Limit           Units     \n"
              "Max processes             63432                63432                processes \n"
              "Max open files            1024                 1048576              files     \n");
    // Three empty files stand in for three open descriptor entries, so process_open_fds is
    // expected to be 3.
    for (const char* fd : {"0", "1", "2"}) WriteFile(dir.Sub(std::string("proc/self/fd/") + fd), "");
  }
  // Rooted at the temp dir, so <root>/proc/self/... resolves to the files written above.
  common::HostPaths paths() const { return common::HostPaths::Rooted(dir.path()); }
  TempDir dir;
};

// Wraps the sample in newlines so that a match is a whole line and not the tail of a longer metric
// name. fmt's shortest form of a double is used, so 3.0 prints as "3".
std::string Line(const std::string& name, double v) { return fmt::format("\n{} {}\n", name, v); }

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // A window of 15 plus 16 tells zlib to accept only a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // A single inflate call with Z_FINISH must fit the whole output in this buffer; if it does not,
  // rc is not Z_STREAM_END and the test fails.
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(zs.total_out);
  return out;
}

struct MetricsEnv {
  MetricsEnv() {
    // Registered first, as at agent start-up, so that the collectors' AddHostGauge calls below
    // meet the families that already exist.
    RegisterPublishedGauges(registry);
    registry.AddHostGauge("cpu_usage", "node cpu usage").Add({{"cpu", "cpu0"}}).Set(12.5);
    registry.AddHostGauge("disk_io_Write_bytes", "node disk io write bytes").Add({{"device", "sda"}}).Set(4096);
    registry.AddHostGauge("loadavg1min", "node load avg 1 min").Add({}).Set(0.75);
    AddMetricsRoute(router, MetricsDeps{registry, proc.paths()});
  }
  Response Get(std::string accept_encoding = "") {
    Request r;
    r.method = "GET";
    r.path = "/api/metrics";
    r.listener = Listener::kHost;
    // With an empty argument no accept-encoding header is sent, so the answer is expected to be
    // uncompressed.
    if (!accept_encoding.empty()) r.headers["accept-encoding"] = accept_encoding;
    return router.Dispatch(r);
  }
  ProcFixture proc;
  funcs::Registry registry;
  Router router;
};

TEST(MetricsRouteTest, PublishesRegistryProcessAndHandlerMetrics) {
  MetricsEnv env;
  Response r = env.Get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(r.headers.empty());
  const std::string& b = r.body;
  for (const char* want : {
           "# HELP sys_host_cpu_usage node cpu usage\n# TYPE sys_host_cpu_usage gauge\n"
           "sys_host_cpu_usage{cpu=\"cpu0\"} 12.5\n",
           "sys_host_disk_io_Write_bytes{device=\"sda\"} 4096\n",
           "\nsys_host_loadavg1min 0.75\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "promhttp_metric_handler_requests_total{code=\"200\"} 0\n",
           "promhttp_metric_handler_requests_total{code=\"500\"} 0\n",
           "promhttp_metric_handler_requests_total{code=\"503\"} 0\n",
           "\npromhttp_metric_handler_requests_in_flight 1\n",
       }) {
    // The failure message prints the whole body, which makes a missing line easy to spot.
    EXPECT_NE(b.find(want), std::string::npos) << want << "\n---\n" << b;
  }
  // The expected CPU seconds and start time depend on the tick rate of the machine running the
  // test, so the tick rate is read here and not hard-coded.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_NE(b.find(Line("process_cpu_seconds_total", 300 / ticks)), std::string::npos) << b;
  // 2560 resident pages make 10485760 bytes with 4096-byte pages.
  EXPECT_NE(b.find(Line("process_resident_memory_bytes", 2560.0 * sysconf(_SC_PAGESIZE))), std::string::npos) << b;
  EXPECT_NE(b.find(Line("process_virtual_memory_bytes", 104857600)), std::string::npos) << b;
  EXPECT_NE(b.find(Line("process_threads", 7)), std::string::npos) << b;
  EXPECT_NE(b.find(Line("process_start_time_seconds", 1700000000 + 5000 / ticks)), std::string::npos) << b;
  EXPECT_NE(b.find(Line("process_open_fds", 3)), std::string::npos) << b;
  EXPECT_NE(b.find(Line("process_max_fds", 1024)), std::string::npos) << b;
  // Registered but never set: no series, and no empty family either.
  EXPECT_EQ(b.find("plugin"), std::string::npos) << b;
  // "plugin" and net_in_bytes are among the published gauges but are never set in MetricsEnv.
  EXPECT_EQ(b.find("sys_host_net_in_bytes"), std::string::npos) << b;
  // Families in name order.
  EXPECT_LT(b.find("process_cpu_seconds_total"), b.find("promhttp_metric_handler_requests_in_flight"));
  // Prometheus sorts these families by name: process_ comes before promhttp_, which comes before
  // sys_host_.
  EXPECT_LT(b.find("promhttp_metric_handler_requests_total"), b.find("sys_host_cpu_usage"));

  // The previous scrape is counted; gzip when the client takes it.
  Response z = env.Get("deflate, gzip;q=0.8");
  // The first scrape counted as one 200, so the second one reports 1 for code 200. A q of 0.8
  // still accepts gzip.
  ASSERT_EQ(z.status, 200);
  ASSERT_EQ(z.headers.size(), 1u);
  EXPECT_EQ(z.headers[0], (std::pair<std::string, std::string>("Content-Encoding", "gzip")));
  const std::string plain = Gunzip(z.body);
  EXPECT_NE(plain.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos) << plain;
  // A q of 0 refuses gzip and "identity" does not offer it, so neither answer has a
  // Content-Encoding header.
  EXPECT_TRUE(env.Get("gzip;q=0").headers.empty());
  EXPECT_TRUE(env.Get("identity").headers.empty());
}

TEST(MetricsRouteTest, ProcessMetricsLeftOutWhenUnreadable) {
  TempDir empty;
  // An empty root has none of the source files, so every family is left out.
  EXPECT_TRUE(ProcessFamilies(common::HostPaths::Rooted(empty.path())).empty());
  // The real process: every standard metric is there.
  auto fams = ProcessFamilies(common::HostPaths{});
  std::vector<std::string> names;
  for (const auto& f : fams) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"process_cpu_seconds_total", "process_resident_memory_bytes",
                                             "process_virtual_memory_bytes", "process_threads",
                                             "process_start_time_seconds", "process_open_fds", "process_max_fds"}));
}

TEST(MetricsRouteTest, EveryPublishedGaugeRegisteredOnceAlsoBesideCollectors) {
  const std::vector<std::string> table = {
      "cpu_usage", "cpu_iowait", "cpu_irq", "cpu_softirq", "cpu_idle", "cpu_user", "cpu_nice", "cpu_system",
      "cpu_steal", "cpu_guest", "disk_io_read_requests", "disk_io_write_requests", "disk_io_util", "disk_df_free",
      "disk_df_used", "disk_df_free_percent", "disk_df_used_percent", "disk_inodes_free", "disk_inodes_used",
      "disk_inodes_free_percent", "disk_inodes_used_percent", "disk_io_read_bytes", "disk_io_Write_bytes",
      "net_in_bytes", "net_out_bytes", "net_in_percent", "net_out_percent", "loadavg1min", "loadavg5min",
      "loadavg15min", "plugin_current_latency", "plugin_max_latency", "plugin_fail_num"};
  // A name taken by a gauge family cannot be registered as a counter: that shows which
  // families exist even while they have no series (and so no output).
  auto taken = [](funcs::Registry& reg, const std::string& name) {
    try {
      // Trying to register a counter under the gauge's full host name fails when a family of
      // another type already holds that name. The lambda reports that failure as "taken".
      prometheus::BuildCounter().Name(funcs::Registry::HostGaugeName(name)).Help("x").Register(reg.Prometheus());
      return false;
    } catch (const std::exception&) {
      return true;
    }
  };
  funcs::Registry before;
  // On a registry without the published gauges the name is free, so the check does not pass
  // trivially.
  EXPECT_FALSE(taken(before, "plugin_fail_num"));

  funcs::Registry reg;
  // A collector registering its family first meets the same family afterwards.
  auto& mine = reg.AddHostGauge("cpu_usage", "node cpu usage");
  // Calling it twice, after a collector has already added cpu_usage, has to leave a single family
  // for each name.
  RegisterPublishedGauges(reg);
  RegisterPublishedGauges(reg);
  // The same reference comes back, so later Add calls by the collector land in the family that is
  // published.
  EXPECT_EQ(&reg.AddHostGauge("cpu_usage", "node cpu usage"), &mine);
  for (const auto& name : table) EXPECT_TRUE(taken(reg, name)) << name;
  // Families with no series add nothing to Collect.
  EXPECT_TRUE(reg.Prometheus().Collect().empty());  // no series yet
}

TEST(MetricsRouteTest, AcceptedByPromtool) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool not installed (package prometheus)";
  MetricsEnv env;
  // On the first scrape the handler counters are still zero; the second scrape writes them with
  // non-zero values.
  env.Get();  // a second scrape has non-zero handler counters
  TempDir dir;
  WriteFile(dir.Sub("metrics.txt"), env.Get().body);
  // The shell is needed for the input redirection from the written file.
  auto res = vexolt::testing::RunProgram({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + dir.Sub("metrics.txt")},
                                         "", std::chrono::seconds(30));
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  // Empty output means promtool printed no lint warnings either.
  EXPECT_EQ(res.out + res.err, "");
}

}  // namespace
}  // namespace vexolt::http
