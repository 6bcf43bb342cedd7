#pragma once
// The mounted filesystems that the filesystem usage collector measures: <proc>/mounts read
// whole, filtered by the collector's white and black lists, devices under /dev listed once.

#include <absl/status/statusor.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "common/host_paths.h"

namespace vexolt::sys {

// One admitted mount: {mount device, mount point, read-only flag}, the first two exactly as
// written in /proc/mounts (octal escapes such as "\040" kept), the flag "1" when the mount
// options begin with "ro," and "0" otherwise.
using MountEntry = std::array<std::string, 3>;
inline constexpr size_t kMountDevice = 0;
inline constexpr size_t kMountPoint = 1;
inline constexpr size_t kMountReadOnly = 2;

// The whole content of <proc>/mounts, or the open/read error ("open <path>: <reason>").
absl::StatusOr<std::string> readMounts(const common::HostPaths& paths);

// The admitted mounts of /proc/mounts text, in the order of their first lines. Pure; never
// fails. A line with fewer than four white-space separated fields is skipped. A line is
// admitted when its device, else its mount point, else its filesystem type matches the
// white list of that field, and none of the three matches its black list (CheckRegexpList;
// with all white lists empty nothing is admitted). A device under /dev ("/dev" and at least
// four characters) is listed once: a later line of the same device only shortens the mount
// point of the first entry when its own is strictly shorter (the flag of the first line is
// kept). Every other device is listed each time it appears.
std::vector<MountEntry> parseMounts(std::string_view text, const config::FileSysConfig& filters);

// readMounts + parseMounts.
absl::StatusOr<std::vector<MountEntry>> ListMountPoint(const common::HostPaths& paths,
                                                       const config::FileSysConfig& filters);

}  // namespace vexolt::sys
