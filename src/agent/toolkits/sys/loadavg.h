#pragma once
// Reading and parsing of /proc/loadavg: the 1-, 5- and 15-minute load averages.

#include <absl/status/statusor.h>

#include <string>
#include <string_view>

#include "common/host_paths.h"

namespace vexolt::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;

  bool operator==(const Loadavg&) const = default;
};

// The whole content of <proc>/loadavg, or the open/read error ("open <path>: <reason>").
absl::StatusOr<std::string> readLoadAvg(const common::HostPaths& paths);

// The first three white-space fields of the text, as floats. Errors: fewer than three
// fields ("loadavg has 2 fields, want at least 3"), or the first field that does not parse
// (`strconv.ParseFloat: parsing "x": invalid syntax`).
absl::StatusOr<Loadavg> parseLoadAvg(std::string_view text);

// readLoadAvg + parseLoadAvg.
absl::StatusOr<Loadavg> LoadAvg(const common::HostPaths& paths);

}  // namespace vexolt::sys
