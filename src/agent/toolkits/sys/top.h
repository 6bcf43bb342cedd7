#pragma once
// The busiest processes as `top` lists them: CPU and memory percent from "top -bn1", and
// the number of entries of each process's descriptor directory.
//
// The commands run through a plugins::CommandRunner, so tests answer them with captured
// outputs. Reading is split from running: parseTopLines picks the process lines out of
// top's output without running anything.

#include <absl/status/statusor.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugins/cmd_run.h"

namespace vexolt::sys {

inline constexpr std::string_view kTopCommand = "top -bn1|head -20";
inline constexpr std::chrono::seconds kTopTimeout{5};
// The descriptor listing and the name look-up of one process.
inline constexpr std::chrono::seconds kTopProcessTimeout{5};
// Processes examined per reading.
inline constexpr size_t kTopProcesses = 5;

// One busy process.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // COMMAND, completed by postProcessName
  std::string User;
  double Cpu = 0;   // %CPU
  double Mem = 0;   // %MEM
  double File = 0;  // entries of /proc/<pid>/fd: open descriptors + 2 ("." and "..")

  bool operator==(const TopUsage&) const = default;
};

// A process line of top's output that is to be examined: its PID checked to be a decimal
// number within 32 bits, the other fields as top printed them.
struct TopLine {
  uint32_t pid = 0;
  std::string user;     // 2nd field
  std::string cpu;      // 9th field, %CPU
  std::string mem;      // 10th field, %MEM
  std::string command;  // 12th field, COMMAND

  bool operator==(const TopLine&) const = default;
};

// The process lines after the column header (the first line containing "PID USER"), in
// order, at most kTopProcesses. A line is skipped, and does not count, when it has fewer
// than 12 white-space fields, when its COMMAND is exactly "top", or when its PID is not
// digits only within 32 bits (so no other text ever reaches a command line). Without a
// header: none.
std::vector<TopLine> parseTopLines(std::string_view text);

// The descriptor listing of one process: "ls -f /proc/<pid>/fd/|wc -l".
std::string fdCountCommand(uint32_t pid);
// The name look-up of one process: "grep 'Name:' /proc/<pid>/status |awk '{print $2}'".
std::string nameCommand(uint32_t pid);

// `process` unless it ends with "+" (top cut it short): then the Name field of the
// process's status file, or `process` when the look-up fails or prints nothing.
std::string postProcessName(uint32_t pid, const std::string& process, plugins::CommandRunner& runner);

// Runs top and, for each of the first five process lines, the descriptor listing and (for
// a cut name) the name look-up. Fails only when top fails to run; a time-out of top gives
// no records. A process whose listing fails, or whose File, %CPU or %MEM is not a number,
// is left out after an ERROR line (it still counts towards the five). Records in top's
// order (busiest first).
absl::StatusOr<std::vector<TopUsage>> Top(plugins::CommandRunner& runner);

}  // namespace vexolt::sys
