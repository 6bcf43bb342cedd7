#pragma once
// The agent's CPU control group (version 1) and the recorded kernel release.
//
// The group directory is prepared outside the agent; the agent only gives it its CPU
// weight and joins it. Without the directory the agent runs unconfined.

#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include "common/clock.h"
#include "common/host_paths.h"

namespace vexolt::cgroup {

// On: join the group at start-up (StartCGroup). Off: remove the group directory instead
// (DeleteCGroupsMountPoint).
inline constexpr bool CGroupSwitch = true;

// CPU weight written to the group's cpu.shares.
inline constexpr char kCpuShares[] = "110";
// Pause before joining or removing.
inline constexpr std::chrono::seconds kStartDelay{2};

// Records the kernel release (uname) as ReleaseVersion. On failure logs
// "[cgroup][SetCGroupSwitch] Get uname info error: <error>" at ERROR and leaves it empty.
// Call once at start-up, before the tasks that read ReleaseVersion start.
void SetCGroupSwitch();

// The recorded kernel release; empty until SetCGroupSwitch succeeded. Any thread.
std::string ReleaseVersion();
void SetReleaseVersionForTest(std::string release);

// The group's files.
struct GroupPaths {
  std::string CGroupDirArmCpu;       // <dir above the first cgroup mount>/cpu/vexolt_agent
  std::string CGroupDirArmCpuShare;  // CGroupDirArmCpu + "/cpu.shares"
  std::string Procs;                 // CGroupDirArmCpu + "/cgroup.procs"
};

// Ok when dir lies on a control-group file system (statfs type cgroup or cgroup2);
// "<dir> is not a control group (no cgroup file system)" for an ordinary directory, or the
// statfs error ("statfs <dir>: no such file or directory").
absl::Status CheckControlGroupDir(const std::string& dir);
// The check StartCGroup applies to the group directory (tests of a fixture tree pass one
// that accepts their ordinary directory).
using GroupDirCheck = absl::Status (*)(const std::string& dir);

// Finds the group directory from the first "cgroup" (version 1) mount in
// <proc>/self/mounts. Gives the error "cgroup arm is not mount" when there is none (for
// example only a cgroup2 mount); read failures are logged at ERROR and returned.
absl::StatusOr<GroupPaths> findCGroupsMountPoint(const common::HostPaths& paths);

// Moves the whole process pid (every thread of it) into the group by writing the pid to
// the group's cgroup.procs (printing "add <pid>" on standard output).
absl::Status AddTaskArm(const GroupPaths& group, int pid);

// Waits kStartDelay, finds the group, prints the cpu.shares path on standard output, checks
// that the group directory is a control group (check), writes the weight and moves the
// process pid into the group. Every failure is logged at ERROR and returned; the agent keeps
// running without the limit. A stop during the wait gives Cancelled.
absl::Status StartCGroup(const common::HostPaths& paths, common::Clock& clock, std::stop_token st,
                         int pid = ::getpid(), GroupDirCheck check = CheckControlGroupDir);

// Waits kStartDelay, finds the group and removes its directory when it exists. Failures
// are logged at ERROR and returned.
absl::Status DeleteCGroupsMountPoint(const common::HostPaths& paths, common::Clock& clock, std::stop_token st);

}  // namespace vexolt::cgroup
