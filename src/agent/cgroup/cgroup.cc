/*
 * Finds the agent's version-1 CPU control group from the host's mount table, gives it a CPU weight
 * and moves a process into it, or removes the group's directory instead. It also keeps the kernel
 * release for other code to read. findCGroupsMountPoint derives all three group paths from the
 * first "cgroup" mount. StartCGroup and DeleteCGroupsMountPoint both wait kStartDelay, ending
 * early on a stop, before calling it. StartCGroup checks the directory, then writes cpu.shares,
 * then cgroup.procs, and stops at the first failure.
 */
#include "agent/cgroup/cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include <absl/strings/str_cat.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include "common/file.h"
#include "log/log.h"

namespace vexolt::cgroup {
namespace {

// Appended to the directory above the mount point: mount "/sys/fs/cgroup/cpu,cpuacct" gives
// "/sys/fs/cgroup/cpu/vexolt_agent".
constexpr const char* kGroupSuffix = "/cpu/vexolt_agent";

struct Release {
  std::mutex mu;
  std::string value;
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe, so ReleaseVersion and the setter share one instance whatever the start-up order.
Release& ReleaseState() {
  static Release r;
  return r;
}

// Creates or truncates path (mode for a new file) and writes content.
absl::Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_TRUNC drops older, longer content, so "110" fully replaces "1024\n". The mode only matters
  // when the file is created, and the umask reduces it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return file::ErrnoError("open", path, errno);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done until all of content is
  // written. An EINTR retries the same chunk.
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close could overwrite it.
      int err = errno;
      close(fd);
      return file::ErrnoError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return file::ErrnoError("close", path, errno);
  return absl::OkStatus();
}

void PrintLine(std::string_view text) {
  fmt::print(stdout, "{}\n", text);
  std::fflush(stdout);
}

}  // namespace

void SetCGroupSwitch() {
  struct utsname u;
  if (uname(&u) != 0) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: {}\n", file::ErrnoText(errno));
    return;
  }
  // strnlen bounds the copy to the array, so a release that fills the buffer without a terminator
  // is still read within it.
  SetReleaseVersionForTest(std::string(u.release, strnlen(u.release, sizeof(u.release))));
}

std::string ReleaseVersion() {
  Release& r = ReleaseState();
  std::lock_guard lk(r.mu);
  return r.value;
}

void SetReleaseVersionForTest(std::string release) {
  Release& r = ReleaseState();
  std::lock_guard lk(r.mu);
  r.value = std::move(release);
}

absl::StatusOr<GroupPaths> findCGroupsMountPoint(const common::HostPaths& paths) {
  auto reader = file::LineReader::Open(paths.Proc("self/mounts"));
  if (!reader.ok()) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", std::string(reader.status().message()));
    return reader.status();
  }
  std::string line;
  for (;;) {
    auto got = reader->Next(&line);
    if (!got.ok()) {
      log::ERROR("[cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed:",
                 std::string(got.status().message()));
      return got.status();
    }
    if (!*got) break;
    // Mount lines are "device mount-point type options ...", so fields[1] is the mount point and
    // fields[2] the type. Only the exact type "cgroup" counts, so cgroup2 lines are skipped.
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ');
    if (fields.size() < 3 || fields[2] != "cgroup") continue;
    const absl::string_view mount_point = fields[1];
    const size_t slash = mount_point.rfind('/');
    if (slash == mount_point.npos) continue;  // not an absolute path; no directory above it
    GroupPaths g;
    // A mount point of "/cgroup" has slash 0 and yields "/cpu/vexolt_agent".
    g.CGroupDirArmCpu = absl::StrCat(mount_point.substr(0, slash), kGroupSuffix);
    g.CGroupDirArmCpuShare = g.CGroupDirArmCpu + "/cpu.shares";
    g.Procs = g.CGroupDirArmCpu + "/cgroup.procs";
    // The first matching line wins, and later cgroup mounts are never examined.
    return g;
  }
  return absl::NotFoundError("cgroup arm is not mount");
}

absl::Status CheckControlGroupDir(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return file::ErrnoError("statfs", dir, errno);
  if (fs.f_type == CGROUP_SUPER_MAGIC || fs.f_type == CGROUP2_SUPER_MAGIC) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat(dir, " is not a control group (no cgroup file system)"));
}

absl::Status AddTaskArm(const GroupPaths& group, int pid) {
  const std::string id = std::to_string(pid);
  PrintLine(absl::StrCat("add ", id));
  // cgroup.procs moves every thread of the process; the tasks file would move one thread.
  absl::Status st = WriteFile(group.Procs, id, 0644);
  if (!st.ok()) log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", std::string(st.message()));
  return st;
}

absl::Status StartCGroup(const common::HostPaths& paths, common::Clock& clock, std::stop_token st, int pid,
                         GroupDirCheck check) {
  // SleepFor returning false means the stop token fired, and nothing has been touched yet.
  if (!clock.SleepFor(kStartDelay, st)) return absl::CancelledError("cgroup step stopped");
  auto group = findCGroupsMountPoint(paths);
  if (!group.ok()) {
    log::ERROR("[cgroup][StartCGroup] start cgroup failed,", std::string(group.status().message()));
    return group.status();
  }
  // The path is printed before the directory check, so a failed check still leaves this line on
  // standard output.
  PrintLine(group->CGroupDirArmCpuShare);
  // An ordinary directory at the group's path would take the files and join nothing.
  if (absl::Status s = check(group->CGroupDirArmCpu); !s.ok()) {
    log::ERROR("[cgroup][StartCGroup] start cgroup failed,", std::string(s.message()));
    return s;
  }
  // Written only after the check passed, so a directory that is not a group receives no files. The
  // 0755 mode applies only if the file did not exist.
  if (absl::Status s = WriteFile(group->CGroupDirArmCpuShare, kCpuShares, 0755); !s.ok()) {
    log::ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", std::string(s.message()));
    return s;
  }
  // The weight is set before the join, so the process enters the group with its weight already in
  // place.
  return AddTaskArm(*group, pid);
}

absl::Status DeleteCGroupsMountPoint(const common::HostPaths& paths, common::Clock& clock, std::stop_token st) {
  if (!clock.SleepFor(kStartDelay, st)) return absl::CancelledError("cgroup step stopped");
  auto group = findCGroupsMountPoint(paths);
  if (!group.ok()) {
    log::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", std::string(group.status().message()));
    return group.status();
  }
  const std::string& dir = group->CGroupDirArmCpu;
  // An absent directory counts as success, so a repeated call returns Ok.
  if (!file::IsExist(dir)) return absl::OkStatus();
  // A control group is removed with rmdir although it lists files; an ordinary
  // directory with content needs the recursive removal.
  absl::Status removed;
  if (rmdir(dir.c_str()) != 0) {
    int err = errno;
    if (err == ENOTEMPTY || err == EEXIST) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) removed = file::ErrnoError("remove", dir, ec.value());
    } else {
      removed = file::ErrnoError("remove", dir, err);
    }
  }
  if (!removed.ok()) {
    log::ERRORF("[cgroup][removeFile]  remove file err: {}\n", std::string(removed.message()));
    return removed;
  }
  VEXOLT_CONSOLE("[cgroup][removeFile] remove file: {}\n", dir);
  return absl::OkStatus();
}

}  // namespace vexolt::cgroup
