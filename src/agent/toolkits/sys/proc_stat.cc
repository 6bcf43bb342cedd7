#include "agent/toolkits/sys/proc_stat.h"

#include <absl/status/status.h>

#include <charconv>
#include <vector>

#include "common/file.h"
#include "log/log.h"

namespace vexolt::sys {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at runs of white space; no empty fields.
void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

// Unsigned decimal, digits only (no sign, no blanks), within 64 bits.
absl::StatusOr<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return absl::InvalidArgumentError(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(fmt::format("parsing \"{}\": value out of range", s));
  }
  return v;
}

}  // namespace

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
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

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
