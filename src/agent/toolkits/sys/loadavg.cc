/*
 * Reads the host's proc loadavg file through HostPaths and turns its first three blank-separated
 * fields into a Loadavg. LoadAvg chains the read and the parse, passing either step's error
 * through unchanged.
 */
#include "agent/toolkits/sys/loadavg.h"

#include <absl/status/status.h>
#include <fmt/format.h>

#include <vector>

#include "agent/toolkits/sys/text.h"
#include "common/file.h"

namespace vexolt::sys {

absl::StatusOr<std::string> readLoadAvg(const common::HostPaths& paths) {
  return file::ToString(paths.Proc("loadavg"));
}

absl::StatusOr<Loadavg> parseLoadAvg(std::string_view text) {
  const std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() < 3) {
    return absl::InvalidArgumentError(
        fmt::format("loadavg has {} fields, want at least 3", fields.size()));
  }
  Loadavg l;
  // Field i goes to slots[i] in 1-, 5-, 15-minute order; the first field that fails returns its
  // status, and later fields are not read.
  double* const slots[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (size_t i = 0; i < 3; ++i) {
    auto v = ParseFloat(fields[i]);
    if (!v.ok()) return v.status();
    *slots[i] = *v;
  }
  return l;
}

absl::StatusOr<Loadavg> LoadAvg(const common::HostPaths& paths) {
  auto text = readLoadAvg(paths);
  if (!text.ok()) return text.status();
  return parseLoadAvg(*text);
}

}  // namespace vexolt::sys
