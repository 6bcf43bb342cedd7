#pragma once
// Disk I/O: the once-a-second /proc/diskstats history and the collector that turns the last
// two samples of every admitted block device into per-second rates, an average wait and a
// utilisation percent.

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "agent/toolkits/sys/diskstats.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// The two samples of one device; samples are never changed once stored, so pairs may be
// shared between the history and its copies. `previous` is null until the device has been
// sampled twice.
struct DiskStatsPair {
  std::shared_ptr<const sys::DiskStats> newest;
  std::shared_ptr<const sys::DiskStats> previous;
};
// Device name -> pair.
using DiskStatsMap = std::map<std::string, DiskStatsPair, std::less<>>;

// Difference functions over a complete pair (both samples present). Unsigned arithmetic: a
// counter that went backwards wraps around.
using DiskDiffFn = uint64_t (*)(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOMsecTotal(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadMerged(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteMerged(const sys::DiskStats& n, const sys::DiskStats& p);
// (dMsecRead + dMsecWrite) / (dReadRequests + dWriteRequests), integer division; 0 without
// requests.
uint64_t IOAwait(const sys::DiskStats& n, const sys::DiskStats& p);
// newest TS - previous TS in whole milliseconds (truncated).
uint64_t TS(const sys::DiskStats& n, const sys::DiskStats& p);

// f applied to the device's pair; 0 when the device has no entry or no previous sample.
uint64_t IODelta(const DiskStatsMap& m, std::string_view device, DiskDiffFn f);

// Registry gauges of the disk collector, label "device". Created and registered when
// constructed (again on the same registry reuses the families).
struct DiskIoGauges {
  explicit DiskIoGauges(Registry& registry);

  GaugeFamily* ReadRequests = nullptr;   // "disk_io_read_requests"
  GaugeFamily* WriteRequests = nullptr;  // "disk_io_write_requests"
  GaugeFamily* Util = nullptr;           // "disk_io_util"
  GaugeFamily* ReadBytes = nullptr;      // "disk_io_read_bytes"
  GaugeFamily* WriteBytes = nullptr;     // "disk_io_Write_bytes"
};

// Owner of the disk history. One instance per agent; every member is thread-safe: the
// sampler writes under dsLock, readers take it shared.
class DiskIoStats {
 public:
  // release: the kernel release whose /proc/diskstats layout is expected.
  DiskIoStats(const common::HostPaths& paths, common::Clock& clock, std::string release);
  DiskIoStats(const DiskIoStats&) = delete;
  DiskIoStats& operator=(const DiskIoStats&) = delete;

  // One read of /proc/diskstats (see sys::ListDiskStats), through a descriptor kept open.
  absl::StatusOr<std::vector<sys::DiskStats>> ListDiskStats() const;

  // One sampler step. A read failure is logged at ERROR, leaves the history unchanged and
  // is returned. Otherwise every device read gets the new sample as its newest (unless its
  // newest was taken in the same second), and when the number of devices read differs from
  // the number in the history, the history is cut down to the devices of this read.
  absl::Status UpdateDiskStats();
  // The part of UpdateDiskStats after the read.
  void UpdateDiskStatsFrom(std::vector<sys::DiskStats> samples);

  // A copy of the history taken under the read lock.
  DiskStatsMap GetDiskStats() const;
  // IODelta over the history, under the read lock.
  uint64_t IODelta(std::string_view device, DiskDiffFn f) const;

  const std::string& Release() const { return release_; }

 private:
  common::Clock& clock_;
  const std::string release_;
  // /proc/diskstats, kept open between reads.
  mutable std::mutex sampleMu_;
  mutable file::RereadFile diskstatsFile_;
  mutable std::shared_mutex dsLock;
  DiskStatsMap diskStatsMap;
};

// The disk collector: eight points per device of the history that the filter admits and
// whose two samples are at least a second apart, tagged "device=<name>":
// "sys.host.disk.io.read.bytes", ".write.bytes", ".read.requests", ".write.requests",
// ".await", ".rrqm.requests", ".wrqm.requests", ".util". Sets the five gauges of each
// reported device. Never fails; empty with an empty history or nothing admitted.
MetricList IOStatsMetrics(const DiskIoStats& stats, DiskIoGauges& gauges,
                          const config::BlackWhiteList& filter);

// The kernel release the disk sampler checks lines against: <proc>/sys/kernel/osrelease
// when the host is read through another root, otherwise the release recorded at start-up
// (cgroup::ReleaseVersion), falling back to osrelease when none was recorded.
std::string DiskKernelRelease(const common::HostPaths& paths);

// The disk source for the collector table: "agent/funcs.IOStatsMetrics" and the
// once-a-second sampler "disk" (UpdateDiskStats), sharing one history whose kernel release
// is DiskKernelRelease(env.paths). The filter is env.config's
// collector.diskstats.deviceName.
CollectorSet DiskIoCollector(const CollectorEnv& env);
// The same over a history the caller keeps too (the management API reads it through
// GetDiskStats).
CollectorSet DiskIoCollector(const CollectorEnv& env, std::shared_ptr<DiskIoStats> stats);

// JSON form of the history for the management API: {"<device>": [newest, previous|null]},
// samples as objects keyed by the DiskStats field names; TS as RFC 3339 UTC text with
// nanoseconds.
nlohmann::ordered_json DiskStatsJson(const DiskStatsMap& m);

}  // namespace vexolt::funcs
