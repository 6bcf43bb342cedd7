/*
 * Reads <proc>/stat whole and turns its text into a ProcStat. parseProcStatInto walks the text
 * line by line with NextLine and SplitFields. It sends each row whose name starts with "cpu" to
 * parseCpuFields and stores the four single counters by name. parseProcStat is parseProcStatInto
 * on a fresh sample; reusing a sample overwrites its existing map nodes in place, and rows the new
 * text lacks are erased at the end.
 */
#include "agent/toolkits/sys/proc_stat.h"

#include <absl/status/status.h>

#include <algorithm>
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
  // Field positions 0 to 8 go to the nine named counters; a tenth or later number only adds to
  // Total. Example: "cpu 1 2 3" gives User 1, Nice 2, System 3 and Total 6.
  uint64_t* const slots[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                             &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  for (size_t pos = 0; pos < fields.size(); ++pos) {
    auto v = ParseUint(fields[pos]);
    // A bad field still uses up its position, so the next field lands in its own slot: "cpu +1 2"
    // leaves User 0 and gives Nice 2 and Total 2.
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

void parseProcStatInto(std::string_view text, ProcStat& ps) {
  // Scratch kept by the thread: the fields of a line, and the rows this text has.
  thread_local std::vector<std::string_view> fields;
  // Holds pointers to the map's keys; std::map nodes do not move, so the pointers stay valid until
  // the erase loop below.
  thread_local std::vector<const std::string*> seen;
  seen.clear();
  // The single counters are reset because a counter absent from the new text must read 0, as it
  // would in a fresh parse.
  ps.Ctxt = ps.Processes = ps.ProcsRunning = ps.ProcsBlocked = 0;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);

    SplitFields(line, fields);
    // Blank lines and lines holding only a row name are skipped.
    if (fields.size() < 2) continue;
    const std::string_view name = fields[0];
    if (name.starts_with("cpu")) {
      const CpuUsage u = parseCpuFields(std::span(fields).subspan(1));
      auto it = ps.Cpus.find(name);
      if (it == ps.Cpus.end()) {
        it = ps.Cpus.emplace(std::string(name), u).first;
      } else {
        it->second = u;  // a row named twice keeps its last values
      }
      // A row named twice pushes the same key pointer twice, which is why the list is deduplicated
      // below.
      seen.push_back(&it->first);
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
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  // After deduplication, seen is a subset of the map's keys, so equal sizes mean every row was
  // present in this text.
  if (seen.size() == ps.Cpus.size()) return;  // the usual case: the same rows as before
  // Rows of the older sample that this text lacks go (a CPU taken offline).
  for (auto it = ps.Cpus.begin(); it != ps.Cpus.end();) {
    // binary_search relies on seen having been sorted by pointer value just above.
    if (std::binary_search(seen.begin(), seen.end(), &it->first)) {
      ++it;
    } else {
      it = ps.Cpus.erase(it);
    }
  }
}

ProcStat parseProcStat(std::string_view text) {
  ProcStat ps;
  parseProcStatInto(text, ps);
  return ps;
}

}  // namespace vexolt::sys
