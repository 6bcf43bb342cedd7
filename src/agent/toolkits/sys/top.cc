/*
 * Finds the busiest processes by running top's batch output through parseTopLines, then for each
 * picked line running a descriptor count and, for a cut name, a name look-up through the
 * CommandRunner. parseTopLines does text only, and Top drives the commands in order, one process
 * at a time. Only a PID that parsed as a 32-bit number is formatted into a command line; other
 * text from top's output never reaches the shell.
 */
#include "agent/toolkits/sys/top.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "agent/toolkits/sys/text.h"
#include "log/log.h"

namespace vexolt::sys {
namespace {

// With the twelve columns PID through COMMAND, COMMAND is index 11; %CPU and %MEM are 8 and 9.
constexpr size_t kTopFields = 12;

std::optional<uint32_t> DecimalPid(std::string_view s) {
  auto v = ParseUint(s);
  // ParseUint already rejects signs, blanks and separators, and this bound rejects 4294967296
  // while keeping 4294967295; "007" becomes 7.
  if (!v.ok() || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The first of the values that is not a number, logged.
bool ParseAll(std::initializer_list<std::pair<std::string_view, double*>> values) {
  // The loop stops at the first failure, so only that error is logged and the later outputs are
  // left unset.
  for (const auto& [text, out] : values) {
    auto v = ParseFloat(text);
    if (!v.ok()) {
      log::ERRORF("[sys][top] strconv.ParseFloat failed: {}", std::string(v.status().message()));
      return false;
    }
    *out = *v;
  }
  return true;
}

}  // namespace

std::vector<TopLine> parseTopLines(std::string_view text) {
  std::vector<TopLine> out;
  std::vector<std::string_view> fields;
  bool header = false;
  // The limit counts pushed lines only, so skipped lines let later ones take their place.
  while (!text.empty() && out.size() < kTopProcesses) {
    const std::string_view line = NextLine(text);
    if (!header) {
      // A substring test, so a header with "PPID USER" also matches; its short lines are then
      // dropped by the field count.
      header = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    SplitFields(line, fields);
    // Only an exact "top" is skipped; "top+" and "topd" stay. A COMMAND with spaces keeps just its
    // first word.
    if (fields.size() < kTopFields || fields[11] == "top") continue;
    const std::optional<uint32_t> pid = DecimalPid(fields[0]);
    if (!pid) continue;
    out.push_back({*pid, std::string(fields[1]), std::string(fields[8]), std::string(fields[9]),
                   std::string(fields[11])});
  }
  return out;
}

// ls -f lists unsorted and includes "." and "..", so the count is open descriptors plus 2.
std::string fdCountCommand(uint32_t pid) { return fmt::format("ls -f /proc/{}/fd/|wc -l", pid); }

std::string nameCommand(uint32_t pid) {
  // The doubled braces are fmt escapes and produce awk '{print $2}'.
  return fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid);
}

std::string postProcessName(uint32_t pid, const std::string& process, plugins::CommandRunner& runner) {
  // top marks a cut name with a trailing '+'; other names, and the empty one, need no look-up.
  if (process.empty() || process.back() != '+') return process;
  const std::string cmd = nameCommand(pid);
  const plugins::CommandOutput r = runner.Shell(cmd, kTopProcessTimeout);
  if (r.timedOut) {
    log::ERRORF("[sys][postProcessName] exec cmd:{} timeout, killed", cmd);
    return process;
  }
  if (!r.err.ok()) {
    log::ERRORF("[sys][postProcessName] exec cmd:{} failed, error:{}", cmd, std::string(r.err.message()));
    return process;
  }
  std::string name;
  name.reserve(r.out.size());
  // Every newline is removed, not only the last: "pro\ncess\n" becomes "process".
  for (char c : r.out) {
    if (c != '\n') name += c;
  }
  return name.empty() ? process : name;
}

absl::StatusOr<std::vector<TopUsage>> Top(plugins::CommandRunner& runner) {
  const std::string top_cmd(kTopCommand);
  const plugins::CommandOutput top = runner.Shell(top_cmd, kTopTimeout);
  if (top.timedOut) {
    // Nothing of a killed command's output is kept: no records this time.
    log::ERRORF("[sys][Top] exec cmd:{} timeout, killed", top_cmd);
  } else if (!top.err.ok()) {
    log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", top_cmd, std::string(top.err.message()));
    // The runner's error is returned unchanged as Top's status.
    return top.err;
  }

  std::vector<TopUsage> out;
  for (const TopLine& line : parseTopLines(top.out)) {
    const std::string fd_cmd = fdCountCommand(line.pid);
    const plugins::CommandOutput fd = runner.Shell(fd_cmd, kTopProcessTimeout);
    if (fd.timedOut) {
      // Continues with the (dropped) output, which then fails to parse below.
      log::ERRORF("[sys][Top] exec cmd:{} timeout, killed", fd_cmd);
    } else if (!fd.err.ok()) {
      log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", fd_cmd, std::string(fd.err.message()));
      // The process is dropped, yet it still used one of the five slots chosen by parseTopLines.
      continue;
    }
    TopUsage u;
    // The PID is a number already (parseTopLines).
    if (!ParseAll({{Trim(fd.out), &u.File}, {line.cpu, &u.Cpu}, {line.mem, &u.Mem}})) continue;
    u.Pid = line.pid;
    u.User = line.user;
    // The look-up runs only after all three numbers parse, so a dropped process costs no extra
    // command.
    u.Process = postProcessName(line.pid, line.command, runner);
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace vexolt::sys
