// The built agent on a fixture host (host.root pointing at a host tree captured from a real
// machine and cut down) against the sink: one complete cycle of every host collector group
// is compared, point by point and in order, with tests/fixtures/host.golden — names, tags,
// step, endpoint, and every value that does not depend on the machine running the test.
//
// The fixture's /proc/stat is rewritten a few times a second with every counter advancing in
// the same proportion, so the CPU percentages are fixed whatever the timing; the other files
// stay as captured, so the rates of disks and interfaces are 0. Filesystem sizes come from
// statfs on the fixture's directories (the machine's own disk), so only their names, tags and
// read-only flags are compared.
//
// To regenerate the golden file after a deliberate change: VEXOLT_UPDATE_GOLDEN=1, then review
// the diff.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sink/sink_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The host collector groups in table order, each recognised by its metric names.
struct Group {
  const char* name;
  std::vector<std::string> prefixes;
  int step;
  bool machine_values = false;  // values come from the machine's own disk: not compared
  std::set<std::string> fixed;  // ... except these metrics
};

const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"diskio", {"sys.host.disk.io."}, 1, false, {}},
      {"load", {"sys.host.loadavg"}, 1, false, {}},
      {"memory", {"sys.host.memory."}, 1, false, {}},
      {"cpu", {"sys.host.cpu."}, 1, false, {}},
      {"net", {"sys.host.net."}, 2, false, {}},
      {"df", {"sys.host.disk.df.", "sys.host.disk.fs.", "sys.host.disk.inodes."}, 1, true, {"sys.host.disk.fs.ro"}},
      {"openfiles", {"sys.host.open.file."}, 1, false, {}},
  };
  return groups;
}

const Group* GroupOf(const std::string& metric) {
  for (const Group& g : Groups()) {
    for (const std::string& p : g.prefixes) {
      if (metric.rfind(p, 0) == 0) return &g;
    }
  }
  return nullptr;
}

// /proc/stat after `step` rewrites: two CPUs and their sum; each rewrite adds 100 ticks per
// CPU, always split the same way (user 30, nice 2, system 10, idle 50, iowait 5, irq 1,
// softirq 2).
std::string ProcStat(int64_t step) {
  const int64_t base[] = {250000, 2500, 125000, 2000000, 10000, 500, 5000, 0, 0, 0};
  const int64_t add[] = {30, 2, 10, 50, 5, 1, 2, 0, 0, 0};
  std::string rows[3];
  for (int r = 0; r < 3; ++r) {
    const int64_t n = r == 0 ? 2 : 1;
    rows[r] = r == 0 ? "cpu " : fmt::format("cpu{}", r - 1);
    for (int f = 0; f < 10; ++f) rows[r] += fmt::format(" {}", n * (base[f] + add[f] * step));
    rows[r] += '\n';
  }
  return rows[0] + rows[1] + rows[2] +
         "intr 91234567 9 0 0\nctxt 198765432\nbtime 1700000000\nprocesses 412345\nprocs_running 2\n"
         "procs_blocked 0\nsoftirq 5555 0 1 2 3 4 5 6 7 8 9\n";
}

void WriteAtomically(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  testing::WriteFile(tmp, content);
  std::filesystem::rename(tmp, path);
}

std::string GoldenHostConfig(const TempDir& dir, const std::string& root, const std::string& sink) {
  return R"({
    "ip": "127.0.0.2",
    "transfer": {"enabled": true, "addr": ")" + sink + R"(", "timeout": 5, "interval": 1},
    "interval": {"cpu": 1, "net": 2, "mem": 1, "load": 1, "diskio": 1, "agent": 10},
    "log": {"logdir": ")" + dir.Sub("log") + R"(", "loglevel": "INFO"},
    "collector": {
      "ifaceprefix": [],
      "diskstats": {"deviceName": {"whitelist": ["^vd", "^loop"], "blacklist": ["[0-9]$"]}},
      "filesys": {"mountDevice": {"whitelist": ["^/dev/"]}, "fileSystem": {"whitelist": ["^nfs"]},
                  "mountPoint": {"blacklist": ["^/snap/"]}}
    },
    "resend": {"enabled": false, "datadir": ")" + dir.Sub("data") + R"("},
    "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
    "host": {"root": ")" + root + R"("}
  })";
}

struct Received {
  std::string metric, tags, endpoint, type;
  int64_t timestamp, step;
  double value;
};

// The golden line of a point.
std::string Line(const Group& g, const Received& p) {
  const bool compare_value = !g.machine_values || g.fixed.count(p.metric) > 0;
  return fmt::format("{}\t{}\t{}\t{}", g.name, p.metric, p.tags,
                     compare_value ? fmt::format("{}", p.value) : std::string("*"));
}

// One complete cycle per group: the points of the group's second timestamp, taken once the
// group has reached a third one (so that cycle has been handed over whole). Empty when some
// group has not got that far.
std::vector<std::string> CompleteCycles(const sink::SinkServer& sink, std::string* why) {
  std::map<const Group*, std::vector<Received>> by_group;
  for (const auto& req : sink.UpdateRequests()) {
    for (const auto& p : req.metricvalues()) {
      const Group* g = GroupOf(p.metric());
      if (g == nullptr) continue;
      by_group[g].push_back({p.metric(), p.tags(), p.endpoint(), p.metrictype(), p.timestamp(), p.frequency(), p.value()});
    }
  }
  std::vector<std::string> lines;
  for (const Group& g : Groups()) {
    std::vector<int64_t> stamps;
    for (const Received& p : by_group[&g]) {
      if (stamps.empty() || stamps.back() != p.timestamp) stamps.push_back(p.timestamp);
    }
    if (stamps.size() < 3) {
      *why = fmt::format("group {} has {} cycles", g.name, stamps.size());
      return {};
    }
    for (const Received& p : by_group[&g]) {
      if (p.timestamp != stamps[1]) continue;
      EXPECT_EQ(p.endpoint, "127.0.0.2") << p.metric;
      EXPECT_EQ(p.step, g.step) << p.metric;
      EXPECT_EQ(p.type, "gauge") << p.metric;
      lines.push_back(Line(g, p));
    }
  }
  return lines;
}

TEST(GoldenHostTest, EveryHostCollectorMatchesTheGoldenFile) {
  TempDir dir;
  const std::string root = dir.Sub("host");
  std::filesystem::copy(testing::SourcePath("tests/fixtures/host"), root,
                        std::filesystem::copy_options::recursive);
  const std::string stat_path = root + "/proc/stat";
  WriteAtomically(stat_path, ProcStat(0));

  std::atomic<bool> done{false};
  std::thread ticker([&] {
    for (int64_t step = 1; !done.load(); ++step) {
      std::this_thread::sleep_for(200ms);
      WriteAtomically(stat_path, ProcStat(step));
    }
  });

  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  testing::WriteFile(dir.Sub("cfg.json"), GoldenHostConfig(dir, root, sink.address()));
  testing::Process agent({testing::BinaryPath("agent"), "-c", dir.Sub("cfg.json")}, dir.path());

  std::vector<std::string> got;
  std::string why;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    got = CompleteCycles(sink, &why);
  }
  done = true;
  ticker.join();
  ASSERT_FALSE(got.empty()) << why << "\n" << agent.Stderr();

  const std::string golden_path = testing::SourcePath("tests/fixtures/host.golden");
  std::string text;
  for (const auto& l : got) text += l + "\n";
  if (std::getenv("VEXOLT_UPDATE_GOLDEN") != nullptr) {
    testing::WriteFile(golden_path, text);
    GTEST_SKIP() << "golden file written: " << golden_path;
  }
  std::vector<std::string> want;
  std::istringstream in(testing::ReadFile(golden_path));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) want.push_back(l);
  }
  ASSERT_FALSE(want.empty()) << "no golden file at " << golden_path;
  // The fixture's mounts are directories of the machine's own disk; a file system without
  // an inode count (btrfs) gives no inode lines.
  struct statfs fs {};
  if (statfs(root.c_str(), &fs) == 0 && fs.f_files == 0) {
    std::erase_if(want, [](const std::string& l) { return l.find("\tsys.host.disk.inodes.") != std::string::npos; });
  }
  EXPECT_EQ(got, want) << "got:\n" << text;
}

}  // namespace
}  // namespace vexolt
