#pragma once
// Reading and parsing of the kernel's /proc/diskstats: one sample of the I/O counters of
// every block device, and the check of the line layout against the kernel release.

#include <absl/status/statusor.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/file.h"
#include "common/host_paths.h"

namespace vexolt::sys {

// One sample of one block device: the counters of its /proc/diskstats line (fields 4 to
// 14; the discard and flush counters of newer kernels are not kept).
struct DiskStats {
  int Major = 0;  // not filled
  int Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;  // reads completed
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;  // writes completed
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  // Wall-clock time at which the read began; the same for every sample of one read.
  std::chrono::system_clock::time_point TS;

  bool operator==(const DiskStats&) const = default;
};

// Number of fields a /proc/diskstats line has under kernel `release` (uname release text,
// e.g. "4.19.90-2102.2.0.aarch64"): 14 below 4.18, 18 from 4.18 to below 5.5, 20 from 5.5
// on. 0 when the release has no "<major>.<minor>" numbers.
size_t ExpectedDiskStatsFields(std::string_view release);

// Whether a line of `size` fields has the layout of kernel `release`. When it has not, or
// the release cannot be read, logs "[sys][CheckKernelRelease] InValid kernel version:
// <release>" at ERROR and returns false. Any thread.
bool CheckKernelRelease(std::string_view release, size_t size);

// The whole content of <proc>/diskstats. A missing file gives "<path> not exists"; other
// failures the open/read error.
absl::StatusOr<std::string> readDiskStats(const common::HostPaths& paths);

// Parses /proc/diskstats text read at time ts under kernel `release`, samples in file
// order. Lines with fewer than four fields, lines of devices never read from (reads
// completed "0") and lines whose layout CheckKernelRelease rejects are skipped. A number
// that does not parse ends the parse with its error (`parsing "<s>": invalid syntax`, or
// `... value out of range`), and no sample is returned.
absl::StatusOr<std::vector<DiskStats>> parseDiskStats(std::string_view text, std::string_view release,
                                                      std::chrono::system_clock::time_point ts);

// One read of /proc/diskstats: the time is taken from clock first, then the file is read
// and parsed. Errors as readDiskStats and parseDiskStats.
absl::StatusOr<std::vector<DiskStats>> ListDiskStats(const common::HostPaths& paths, common::Clock& clock,
                                                     std::string_view release);

// The same through a file kept open between reads (the once-a-second sampler).
absl::StatusOr<std::vector<DiskStats>> ListDiskStats(file::RereadFile& file, common::Clock& clock,
                                                     std::string_view release);

}  // namespace vexolt::sys
