#include "agent/toolkits/sys/proc_stat.h"

#include <absl/status/status.h>

#include <vector>

#include "agent/toolkits/sys/text.h"
#include "common/file.h"
#include "log/log.h"

namespace vexolt::sys {

absl::StatusOr<std::string> readProcStat(const common::HostPaths& paths) {
  return file::ToString(paths.Proc("stat"));
}

CpuUsage parseCpuFields(std::span<const std::string_view> fields) {
  CpuUsage u;
  uint64_t* const slots[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                             &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  for (size_t pos = 0; pos < fields.size(); ++pos) {
    auto v = ParseUint(fields[pos]);
    if (!v.ok()) {
      log::WARNF("[funcs][parseCpuFields] strconv.ParseUint failed: {}",
                 std::string(v.status().message()));
      continue;
    }
    u.Total += *v;
    if (pos < std::size(slots)) *slots[pos] = *v;
  }
  return u;
}

ProcStat parseProcStat(std::string_view text) {
  ProcStat ps;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);

    SplitFields(line, fields);
    if (fields.size() < 2) continue;
    const std::string_view name = fields[0];
    if (name.starts_with("cpu")) {
      ps.Cpus.insert_or_assign(std::string(name), parseCpuFields(std::span(fields).subspan(1)));
      continue;
    }
    uint64_t* target = nullptr;
    if (name == "ctxt") {
      target = &ps.Ctxt;
    } else if (name == "processes") {
      target = &ps.Processes;
    } else if (name == "procs_running") {
      target = &ps.ProcsRunning;
    } else if (name == "procs_blocked") {
      target = &ps.ProcsBlocked;
    }
    if (target != nullptr) *target = ParseUint(fields[1]).value_or(0);
  }
  return ps;
}

}  // namespace vexolt::sys
