#pragma once
// Reading and parsing of the kernel's /proc/net/dev (per-interface traffic counters) and of
// the interfaces' link speeds under /sys/class/net.

#include <absl/status/statusor.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/host_paths.h"

namespace vexolt::sys {

// One sample of one interface: the sixteen counters of its /proc/net/dev line in column
// order, their totals, the cumulative link-utilisation percents and the time of the sample.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;

  int64_t TotalBytes = 0;  // In + Out (sums wrap around rather than overflow)
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;

  // 100 * bits counted / link speed in bits per second; 0 without a usable speed.
  double InPercent = 0;
  double OutPercent = 0;
  // Wall-clock time taken right after the interface's speed was read.
  std::chrono::system_clock::time_point TS;

  bool operator==(const NetIf&) const = default;
};

// The whole content of <proc>/net/dev, or the open/read error.
absl::StatusOr<std::string> readNetDev(const common::HostPaths& paths);

// Parses /proc/net/dev text into samples in file order, counters and totals only (no
// percents, no time). Lines without ":" (the headers), interfaces whose name begins with
// none of onlyPrefix (when it is not empty), lines without exactly 16 counters and
// interfaces with both packet counters "0" are skipped. A counter that does not parse is 0;
// one beyond the signed 64-bit range is the largest (or smallest) signed value. Never fails.
std::vector<NetIf> parseNetDev(std::string_view text, const std::vector<std::string>& onlyPrefix);

// Link speed of iface in Mb/s from <sys>/class/net/<iface>/speed; nullopt when the file
// cannot be read (virtual interfaces, a link that is down) or does not hold a number.
std::optional<int64_t> readLinkSpeed(const common::HostPaths& paths, std::string_view iface);

// 100 * (bytes * 8) / (speed * 1 000 000). A missing speed, or one of 0 or below (drivers
// report -1 for a link that is down), gives 0.
double LinkPercent(int64_t bytes, std::optional<int64_t> speedMbps);

// One read of /proc/net/dev with the link speed and time of every interface admitted.
// Fails only when the file cannot be read.
absl::StatusOr<std::vector<NetIf>> NetIfs(const common::HostPaths& paths, common::Clock& clock,
                                          const std::vector<std::string>& onlyPrefix);

}  // namespace vexolt::sys
