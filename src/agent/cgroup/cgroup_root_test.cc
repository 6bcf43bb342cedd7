// Joining a real version-1 cpu control group: every thread of the process moves, not only
// the calling one. Needs root and a mounted version-1 cpu hierarchy; skipped otherwise. The
// test makes its own temporary group below the hierarchy's root and moves the test process
// back where it was before removing it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/strings/str_split.h>
#include <gtest/gtest.h>

#include "agent/cgroup/cgroup.h"
#include "testing/temp_dir.h"

namespace vexolt::cgroup {
namespace {

using vexolt::testing::ReadFile;
using vexolt::testing::TempDir;
using vexolt::testing::WriteFile;

// Mount point of the version-1 hierarchy that carries the cpu controller, or "".
std::string CpuHierarchy() {
  std::istringstream in(ReadFile("/proc/self/mounts"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = absl::StrSplit(line, ' ');
    if (f.size() < 4 || f[2] != "cgroup") continue;
    for (absl::string_view opt : absl::StrSplit(f[3], ',')) {
      if (opt == "cpu") return f[1];
    }
  }
  return "";
}

// This process's group in the cpu hierarchy ("/" for the root), from /proc/self/cgroup.
std::string OwnCpuGroup() {
  std::istringstream in(ReadFile("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = absl::StrSplit(line, absl::MaxSplits(':', 2));
    if (f.size() != 3) continue;
    for (absl::string_view c : absl::StrSplit(f[1], ',')) {
      if (c == "cpu") return f[2];
    }
  }
  return "/";
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  for (absl::string_view l : absl::StrSplit(text, '\n', absl::SkipEmpty())) out.insert(std::string(l));
  return out;
}

std::set<std::string> OwnThreads() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
  return out;
}

TEST(StartCGroupRootTest, EveryThreadOfTheProcessJoins) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create and join a control group";
  const std::string hierarchy = CpuHierarchy();
  if (hierarchy.empty()) GTEST_SKIP() << "no version-1 cpu control-group hierarchy is mounted on this host";

  // <hierarchy>/vexolt_test_<pid>/x is the mount point the agent sees, so its group is
  // <hierarchy>/vexolt_test_<pid>/cpu/vexolt_agent.
  const std::string base = hierarchy + "/vexolt_test_" + std::to_string(::getpid());
  const std::string group = base + "/cpu/vexolt_agent";
  for (const std::string& d : {base, base + "/cpu", group}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d << ": " << std::strerror(errno);
  }
  const std::string home = hierarchy + (OwnCpuGroup() == "/" ? "" : OwnCpuGroup());
  struct Cleanup {
    std::string home, base, group;
    ~Cleanup() {
      std::ofstream(home + "/cgroup.procs") << ::getpid();  // back where the process was
      for (const std::string& d : {group, base + "/cpu", base}) ::rmdir(d.c_str());
    }
  } cleanup{home, base, group};

  TempDir host;
  WriteFile(host.Sub("proc/self/mounts"), "cgroup " + base + "/x cgroup rw,cpu 0 0\n");

  // A few threads besides this one, alive while the process joins.
  constexpr int kThreads = 3;
  std::latch started(kThreads);
  std::latch done(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      started.count_down();
      done.wait();
    });
  }
  started.wait();

  common::FakeClock clock;
  clock.SetAutoAdvance(true);
  ::testing::internal::CaptureStdout();
  absl::Status st = StartCGroup(common::HostPaths::Rooted(host.path()), clock, {}, ::getpid());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st;

  EXPECT_EQ(ReadFile(group + "/cpu.shares"), "110\n");
  const std::set<std::string> threads_now = OwnThreads();
  const std::set<std::string> in_group = Lines(ReadFile(group + "/tasks"));
  EXPECT_GE(threads_now.size(), static_cast<size_t>(kThreads + 1));
  for (const std::string& tid : threads_now) EXPECT_TRUE(in_group.count(tid)) << "thread " << tid << " not in the group";
  EXPECT_EQ(Lines(ReadFile(group + "/cgroup.procs")), std::set<std::string>{std::to_string(::getpid())});
  done.count_down();
}

}  // namespace
}  // namespace vexolt::cgroup
