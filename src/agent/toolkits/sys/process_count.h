#pragma once
// Counting the host's tasks (threads) from /proc, against the PID limit.

#include <absl/status/statusor.h>

#include "common/host_paths.h"

namespace vexolt::sys {

struct Process {
  double Count = 0;        // distinct task IDs
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// Lists <proc> and every process's task directory. Fails when <proc>/sys/kernel/pid_max
// cannot be read or is not a positive number, when <proc> cannot be listed, or when a task
// directory cannot be listed (a process that exited meanwhile; the count is abandoned for
// this run). Each listing failure is logged at ERROR.
absl::StatusOr<Process> ProcessPercentThread(const common::HostPaths& paths);

}  // namespace vexolt::sys
