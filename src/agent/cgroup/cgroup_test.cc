/*
 * Tests the control-group steps against fixture trees. HostPaths::Rooted points the mount table at
 * a temporary or checked-in directory, and a FakeClock with auto-advance lets the start delay pass
 * without real waiting. Standard output is captured so the printed lines can be checked. Start
 * tests whose group is an ordinary directory pass AnyDir as the check; those that keep the default
 * check expect the directory to be rejected. Each test that writes files makes its own TempDir.
 */
#include "agent/cgroup/cgroup.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vexolt::cgroup {
namespace {

using namespace std::chrono_literals;
using vexolt::testing::ReadFile;
using vexolt::testing::SourcePath;
using vexolt::testing::TempDir;
using vexolt::testing::WriteFile;

// Each case names a directory under tests/fixtures/mounts that holds proc/self/mounts. An empty
// want_dir marks an expected error, and both version-1 fixtures expect the same group directory.
TEST(FindCGroupsMountPointTest, Fixtures) {
  struct Case {
    const char* fixture;
    const char* want_dir;  // "" when the error below is expected
    const char* want_error;
  } cases[] = {
      {"cgroup_v1", "/sys/fs/cgroup/cpu/vexolt_agent", ""},
      {"systemd_first", "/sys/fs/cgroup/cpu/vexolt_agent", ""},
      {"cgroup2_only", "", "cgroup arm is not mount"},
  };
  for (const auto& c : cases) {
    auto paths = common::HostPaths::Rooted(SourcePath(std::string("tests/fixtures/mounts/") + c.fixture));
    auto group = findCGroupsMountPoint(paths);
    if (*c.want_dir == '\0') {
      ASSERT_FALSE(group.ok()) << c.fixture;
      EXPECT_EQ(group.status().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(group.ok()) << c.fixture << ": " << group.status();
    EXPECT_EQ(group->CGroupDirArmCpu, c.want_dir);
    EXPECT_EQ(group->CGroupDirArmCpuShare, std::string(c.want_dir) + "/cpu.shares");
    EXPECT_EQ(group->Procs, std::string(c.want_dir) + "/cgroup.procs");
  }

  // An empty root has no proc/self/mounts, so the line reader's open error comes back unchanged as
  // the result.
  TempDir empty;
  auto missing = findCGroupsMountPoint(common::HostPaths::Rooted(empty.path()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + empty.Sub("proc/self/mounts") + ": no such file or directory");
}

// A host whose first version-1 mount sits under <tmp>/cg, with the group dir prepared
// when prepare is set.
struct Host {
  explicit Host(bool prepare) {
    // The proc line is skipped because of its type. The cgroup mount "<tmp>/cg/cpu,cpuacct" has
    // its last slash before "cpu,cpuacct", so the group becomes "<tmp>/cg/cpu/vexolt_agent", which
    // is exactly group().
    WriteFile(dir.Sub("proc/self/mounts"),
              "proc /proc proc rw 0 0\ncgroup " + dir.Sub("cg/cpu,cpuacct") + " cgroup rw,cpu,cpuacct 0 0\n");
    if (prepare) std::filesystem::create_directories(group());
  }
  std::string group() const { return dir.Sub("cg/cpu/vexolt_agent"); }
  common::HostPaths paths() const { return common::HostPaths::Rooted(dir.path()); }
  TempDir dir;
};

// The fixture's group is an ordinary directory; this check takes it for a control group.
absl::Status AnyDir(const std::string&) { return absl::OkStatus(); }

// On a fixture tree: the weight goes to cpu.shares and the process id to cgroup.procs.
TEST(StartCGroupTest, WritesWeightAndJoins) {
  Host host(/*prepare=*/true);
  common::FakeClock clock;
  clock.SetAutoAdvance(true);
  const auto start = clock.Monotonic();
  ::testing::internal::CaptureStdout();
  absl::Status st = StartCGroup(host.paths(), clock, {}, 4242, AnyDir);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st;
  // Auto-advance moves the fake clock by exactly kStartDelay, two seconds, during the single wait.
  EXPECT_EQ(clock.Monotonic() - start, 2s);
  EXPECT_EQ(ReadFile(host.group() + "/cpu.shares"), "110");
  EXPECT_EQ(ReadFile(host.group() + "/cgroup.procs"), "4242");
  // The pid goes only to cgroup.procs; no tasks file is ever created.
  EXPECT_FALSE(std::filesystem::exists(host.group() + "/tasks"));
  EXPECT_EQ(out, host.group() + "/cpu.shares\nadd 4242\n");
  struct stat sb;
  ASSERT_EQ(stat((host.group() + "/cgroup.procs").c_str(), &sb), 0);
  // umask(umask(0)) reads the current mask by setting 0 and then restoring it. A new file gets
  // 0644 with those bits cleared, for example 0644 under mask 022.
  EXPECT_EQ(sb.st_mode & 0777, 0644u & ~umask(umask(0)));

  // Joining again truncates what was there.
  WriteFile(host.group() + "/cpu.shares", "1024\n");
  ::testing::internal::CaptureStdout();
  // The second start rewrites both files, and truncation leaves "110" with no trace of the longer
  // "1024\n".
  ASSERT_TRUE(StartCGroup(host.paths(), clock, {}, 7, AnyDir).ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(host.group() + "/cpu.shares"), "110");
  EXPECT_EQ(ReadFile(host.group() + "/cgroup.procs"), "7");
}

TEST(StartCGroupTest, MissingGroupOrMountLeavesAgentUnconfined) {
  Host host(/*prepare=*/false);
  common::FakeClock clock;
  clock.SetAutoAdvance(true);
  ::testing::internal::CaptureStdout();
  // No check argument is given, so CheckControlGroupDir runs statfs on a directory that was never
  // made. That error is returned before any write.
  absl::Status st = StartCGroup(host.paths(), clock, {}, 4242);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(st.message(), "statfs " + host.group() + ": no such file or directory");
  EXPECT_EQ(out, host.group() + "/cpu.shares\n");  // no "add": the join was not tried
  EXPECT_FALSE(std::filesystem::exists(host.group()));

  auto v2 = common::HostPaths::Rooted(SourcePath("tests/fixtures/mounts/cgroup2_only"));
  // The cgroup2-only fixture has no "cgroup" line, so the mount search fails before any file is
  // touched.
  EXPECT_EQ(StartCGroup(v2, clock, {}, 4242).message(), "cgroup arm is not mount");
}

// A group path that is an ordinary directory (no control-group file system behind it) is
// not joined, and nothing is written into it.
TEST(StartCGroupTest, PlainDirectoryIsNotAGroup) {
  Host host(/*prepare=*/true);
  common::FakeClock clock;
  clock.SetAutoAdvance(true);
  ::testing::internal::CaptureStdout();
  // The default check sees the temporary directory's ordinary file system and rejects it, so
  // neither file is created.
  absl::Status st = StartCGroup(host.paths(), clock, {}, 4242);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), host.group() + " is not a control group (no cgroup file system)");
  EXPECT_FALSE(std::filesystem::exists(host.group() + "/cpu.shares"));
  EXPECT_FALSE(std::filesystem::exists(host.group() + "/cgroup.procs"));
}

TEST(StartCGroupTest, StopDuringWait) {
  Host host(/*prepare=*/true);
  // The clock has no auto-advance and the stop is already requested. The wait therefore reports
  // the stop, and StartCGroup returns Cancelled before looking for the group.
  common::FakeClock clock;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(absl::IsCancelled(StartCGroup(host.paths(), clock, stop.get_token(), 1)));
  EXPECT_FALSE(std::filesystem::exists(host.group() + "/cpu.shares"));
}

TEST(DeleteCGroupsMountPointTest, RemovesGroupDir) {
  Host host(/*prepare=*/true);
  WriteFile(host.group() + "/cpu.shares", "110");
  common::FakeClock clock;
  clock.SetAutoAdvance(true);
  ::testing::internal::CaptureStderr();
  // The cpu.shares file makes the directory non-empty, so rmdir fails and the recursive removal
  // does the work. The removal message goes to the captured standard error.
  EXPECT_TRUE(DeleteCGroupsMountPoint(host.paths(), clock, {}).ok());
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(host.group()));
  EXPECT_NE(console.find("[cgroup][removeFile] remove file: " + host.group() + "\n"), std::string::npos) << console;
  EXPECT_TRUE(DeleteCGroupsMountPoint(host.paths(), clock, {}).ok());  // already gone
}

TEST(SetCGroupSwitchTest, RecordsKernelRelease) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // Clearing first means the check can only pass with a fresh uname result.
  SetReleaseVersionForTest("");
  SetCGroupSwitch();
  EXPECT_EQ(ReleaseVersion(), u.release);
  EXPECT_FALSE(ReleaseVersion().empty());
}

}  // namespace
}  // namespace vexolt::cgroup
