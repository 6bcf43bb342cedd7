#pragma once
// Reading and parsing of the kernel's /proc/stat: the per-CPU tick counters and the four
// single counters (context switches, forks, running and blocked tasks).

#include <absl/status/statusor.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/host_paths.h"

namespace vexolt::sys {

// The counters of one CPU row, in clock ticks.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  // Sum of every number of the row that was read, the tenth and later ones included.
  uint64_t Total = 0;

  bool operator==(const CpuUsage&) const = default;
};

// One sample of /proc/stat. Rows are kept in ascending name order ("cpu", "cpu0", "cpu1",
// "cpu10", ...).
struct ProcStat {
  std::map<std::string, CpuUsage, std::less<>> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;

  bool operator==(const ProcStat&) const = default;
};

// The whole content of <proc>/stat, or the open/read error ("open <path>: <reason>").
absl::StatusOr<std::string> readProcStat(const common::HostPaths& paths);

// Parses /proc/stat text. Never fails: lines with fewer than two fields and lines of other
// kinds are ignored; a number field of a CPU row that does not parse is skipped with a WARN
// line; a malformed single counter gives 0.
ProcStat parseProcStat(std::string_view text);

// parseProcStat into a sample that may hold an older one: rows present in both are
// overwritten in place, so a sample parsed again every second allocates nothing once its
// rows exist. The result equals parseProcStat(text).
void parseProcStatInto(std::string_view text, ProcStat& ps);

// Parses the number fields of one CPU row (the fields after the row name): positions 1 to 9
// go to User .. Guest, every parsed number counts in Total.
CpuUsage parseCpuFields(std::span<const std::string_view> fields);

}  // namespace vexolt::sys
