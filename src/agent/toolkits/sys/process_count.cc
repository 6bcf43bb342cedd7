/*
 * Counts the host's tasks and relates the count to the kernel's PID limit. It lists each entry of
 * <proc> whose name starts with a digit, then that process's task directory. Task IDs go into a
 * set, so an ID listed more than once counts once.
 */
#include "agent/toolkits/sys/process_count.h"

#include <absl/strings/numbers.h>

#include <cctype>
#include <string>
#include <unordered_set>

#include "common/file.h"
#include "log/log.h"

namespace vexolt::sys {
namespace {

bool StartsWithDigit(const std::string& name) {
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0]));
}

}  // namespace

absl::StatusOr<Process> ProcessPercentThread(const common::HostPaths& paths) {
  auto limit_text = file::ToTrimString(paths.Proc("sys/kernel/pid_max"));
  if (!limit_text.ok()) return limit_text.status();
  double limit = 0;
  // Zero, negative numbers and NaN all fail the > 0 test, so the division below never divides by
  // zero.
  if (!absl::SimpleAtod(*limit_text, &limit) || !(limit > 0)) {
    return absl::InvalidArgumentError("pid_max is not a positive number: \"" + limit_text->substr(0, 64) + "\"");
  }

  const std::string proc_dir = paths.Proc("");
  auto entries = file::ListDir(proc_dir);
  if (!entries.ok()) {
    log::ERRORF("[sys][ProcessPercentThread] read file {} error", paths.proc + "/");
    return entries.status();
  }
  std::unordered_set<std::string> tasks;
  for (const std::string& name : *entries) {
    if (!StartsWithDigit(name)) continue;
    const std::string task_dir = paths.Proc(name + "/task");
    auto listed = file::ListDir(task_dir);
    if (!listed.ok()) {
      log::ERRORF("[sys][ProcessPercentThread] read file {} error", task_dir);
      return listed.status();
    }
    for (std::string& t : *listed) {
      if (StartsWithDigit(t)) tasks.insert(std::move(t));
    }
  }
  Process p;
  p.Count = static_cast<double>(tasks.size());
  // Example: 1200 tasks with pid_max 32768 give 1200 * 100 / 32768 ≈ 3.662.
  p.UsedPercent = p.Count * 100 / limit;
  return p;
}

}  // namespace vexolt::sys
