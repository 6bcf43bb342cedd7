#pragma once
// Reading and parsing of /proc/meminfo: the memory and swap sizes the memory collector
// reports, in kibibytes exactly as the kernel states them.

#include <absl/status/statusor.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/host_paths.h"

namespace vexolt::sys {

// Sizes in KiB. A key missing from the file leaves its field 0.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, unsigned
  uint64_t SwapFree = 0;

  bool operator==(const Mem&) const = default;
};

// The whole content of <proc>/meminfo, or the open/read error ("open <path>: <reason>").
absl::StatusOr<std::string> readMemInfo(const common::HostPaths& paths);

// Parses /proc/meminfo text. Never fails: a line counts only when its first field is one of
// the seven wanted keys ("MemTotal:", ...) and it has exactly three fields (key, number,
// unit); a number that does not parse as an unsigned 64-bit decimal is skipped silently.
Mem parseMemInfo(std::string_view text);

// readMemInfo + parseMemInfo.
absl::StatusOr<Mem> MemInfo(const common::HostPaths& paths);

}  // namespace vexolt::sys
