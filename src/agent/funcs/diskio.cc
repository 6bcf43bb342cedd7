/*
 * Keeps, for each block device, the two latest /proc/diskstats samples and turns them into
 * per-second rates, an average wait and utilisation. UpdateDiskStats reads the file under
 * sampleMu_ and then rotates each device's pair under the exclusive dsLock. IOStatsMetrics takes
 * one copy of the map under the shared lock and computes every delta from it through IODelta and
 * the difference functions. DiskIoCollector shares one DiskIoStats and one DiskIoGauges, by
 * shared_ptr, between the collector closure and the sampler. DiskStatsJson renders the same map
 * for the management API.
 */
#include "agent/funcs/diskio.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <utility>

#include "agent/cgroup/cgroup.h"
#include "agent/toolkits/sys/regexp_list.h"
#include "common/file.h"
#include "log/log.h"

namespace vexolt::funcs {
namespace {

using sys::DiskStats;

// Bytes in a sector, whatever the device's own sector size.
constexpr uint64_t kSectorBytes = 512;

// C++ division truncates toward zero, so a time before the epoch, such as -1.5 s, first splits
// into -1 s and -0.5 s. The fix-up turns that into -2 s and +0.5 s, printed as
// 1969-12-31T23:59:58.500000000Z.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  const std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // gmtime_r fills the local tm rather than a shared static buffer.
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

nlohmann::ordered_json SampleJson(const std::shared_ptr<const DiskStats>& s) {
  // A missing sample, such as the previous one of a device sampled once, becomes JSON null.
  if (!s) return nullptr;
  return {{"Major", s->Major},
          {"Minor", s->Minor},
          {"Device", s->Device},
          {"ReadRequests", s->ReadRequests},
          {"ReadMerged", s->ReadMerged},
          {"ReadSectors", s->ReadSectors},
          {"MsecRead", s->MsecRead},
          {"WriteRequests", s->WriteRequests},
          {"WriteMerged", s->WriteMerged},
          {"WriteSectors", s->WriteSectors},
          {"MsecWrite", s->MsecWrite},
          {"IosInProgress", s->IosInProgress},
          {"MsecTotal", s->MsecTotal},
          {"MsecWeightedTotal", s->MsecWeightedTotal},
          {"TS", Rfc3339(s->TS)}};
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) { return n.ReadSectors - p.ReadSectors; }
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) { return n.WriteSectors - p.WriteSectors; }
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) { return n.MsecTotal - p.MsecTotal; }
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) { return n.ReadRequests - p.ReadRequests; }
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) { return n.WriteRequests - p.WriteRequests; }
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) { return n.ReadMerged - p.ReadMerged; }
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) { return n.WriteMerged - p.WriteMerged; }

uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  // Example: 6 reads and 4 writes taking 30 ms and 20 ms give (30+20)/10 = 5 ms, with any
  // remainder dropped.
  const uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return ((n.MsecRead - p.MsecRead) + (n.MsecWrite - p.MsecWrite)) / requests;
}

uint64_t TS(const DiskStats& n, const DiskStats& p) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(n.TS - p.TS).count());
}

uint64_t IODelta(const DiskStatsMap& m, std::string_view device, DiskDiffFn f) {
  auto it = m.find(device);
  if (it == m.end() || !it->second.newest || !it->second.previous) return 0;
  return f(*it->second.newest, *it->second.previous);
}

DiskIoGauges::DiskIoGauges(Registry& registry)
    : ReadRequests(&registry.AddHostGauge("disk_io_read_requests", "node disk read iops")),
      WriteRequests(&registry.AddHostGauge("disk_io_write_requests", "node disk write iops")),
      Util(&registry.AddHostGauge("disk_io_util", "node disk io util")),
      ReadBytes(&registry.AddHostGauge("disk_io_read_bytes", "node disk io read bytes")),
      WriteBytes(&registry.AddHostGauge("disk_io_Write_bytes", "node disk io write bytes")) {}

DiskIoStats::DiskIoStats(const common::HostPaths& paths, common::Clock& clock, std::string release)
    : clock_(clock), release_(std::move(release)), diskstatsFile_(paths.Proc("diskstats")) {}

absl::StatusOr<std::vector<DiskStats>> DiskIoStats::ListDiskStats() const {
  // diskstatsFile_ is mutable and reread in place, so calls through this const method are
  // serialised by sampleMu_.
  std::lock_guard sample_lk(sampleMu_);
  return sys::ListDiskStats(diskstatsFile_, clock_, release_);
}

absl::Status DiskIoStats::UpdateDiskStats() {
  // The read happens before dsLock is taken, so readers of the history do not wait on file I/O.
  auto samples = ListDiskStats();
  if (!samples.ok()) {
    log::ERRORF("[func][UpdateDiskStats] collect disk stats failed: {}",
                std::string(samples.status().message()));
    return samples.status();
  }
  UpdateDiskStatsFrom(std::move(*samples));
  return absl::OkStatus();
}

void DiskIoStats::UpdateDiskStatsFrom(std::vector<DiskStats> samples) {
  std::unique_lock lk(dsLock);
  // Compared before any new device is inserted, so a different count means the device set grew or
  // shrank.
  const bool same_count = samples.size() == diskStatsMap.size();
  DiskStatsMap rebuilt;
  for (DiskStats& s : samples) {
    std::string device = s.Device;
    auto it = diskStatsMap.find(device);
    if (it == diskStatsMap.end()) {
      it = diskStatsMap.emplace(device, DiskStatsPair{}).first;
    }
    DiskStatsPair& pair = it->second;
    // Example: with the newest taken at 100.2 s, a sample at 100.9 s is dropped, while one at
    // 101.1 s moves the 100.2 s sample to previous. The two may still be under 1000 ms apart.
    if (!pair.newest || UnixSeconds(pair.newest->TS) != UnixSeconds(s.TS)) {
      pair.previous = std::move(pair.newest);
      pair.newest = std::make_shared<const DiskStats>(std::move(s));
    }
    // Copies the two shared_ptrs after the rotation, so the rebuilt entry shares the same samples.
    if (!same_count) rebuilt.insert_or_assign(std::move(device), pair);
  }
  // A changed number of devices: keep exactly the devices of this read.
  if (!same_count) diskStatsMap = std::move(rebuilt);
}

DiskStatsMap DiskIoStats::GetDiskStats() const {
  std::shared_lock lk(dsLock);
  return diskStatsMap;
}

uint64_t DiskIoStats::IODelta(std::string_view device, DiskDiffFn f) const {
  std::shared_lock lk(dsLock);
  return funcs::IODelta(diskStatsMap, device, f);
}

MetricList IOStatsMetrics(const DiskIoStats& stats, DiskIoGauges& gauges,
                          const config::BlackWhiteList& filter) {
  MetricList out;
  // Samples never change once stored: the copy describes the history as one moment.
  const DiskStatsMap history = stats.GetDiskStats();
  std::vector<std::string> tags(1);
  for (const auto& [device, pair] : history) {
    if (!sys::CheckRegexpList(device, filter.WhiteList, true) ||
        !sys::CheckRegexpList(device, filter.Blacklist, false)) {
      continue;
    }
    tags[0] = "device=" + device;
    // With only one sample, every delta is 0, duration included, so the device is skipped below.
    const uint64_t rSec = IODelta(history, device, IOReadSectors);
    const uint64_t wSec = IODelta(history, device, IOWriteSectors);
    const uint64_t use = IODelta(history, device, IOMsecTotal);
    const uint64_t riops = IODelta(history, device, IOReadRequests);
    const uint64_t wiops = IODelta(history, device, IOWriteRequests);
    const uint64_t await = IODelta(history, device, IOAwait);
    const uint64_t rrqm = IODelta(history, device, IOReadMerged);
    const uint64_t wrqm = IODelta(history, device, IOWriteMerged);
    const uint64_t duration = IODelta(history, device, TS);
    // Whole seconds, truncated: 1999 ms gives 1. Under 1000 ms the device is skipped, which also
    // keeps the divisions below from dividing by zero.
    const uint64_t secDuration = duration / 1000;
    if (secDuration == 0) continue;

    // Divides before scaling: 3001 sectors over 3 s give 1000*512 = 512000 bytes per second.
    const double read_bytes = static_cast<double>(rSec / secDuration * kSectorBytes);
    const double write_bytes = static_cast<double>(wSec / secDuration * kSectorBytes);
    // Busy over elapsed milliseconds, for example 250 of 1000 gives 25; busy time above the
    // elapsed time is capped at 100.
    const double util =
        use > duration ? 100.0 : static_cast<double>(use) / static_cast<double>(duration) * 100;
    out.push_back(GaugeValue("sys.host.disk.io.read.bytes", read_bytes, tags));
    out.push_back(GaugeValue("sys.host.disk.io.write.bytes", write_bytes, tags));
    out.push_back(
        GaugeValue("sys.host.disk.io.read.requests", static_cast<double>(riops / secDuration), tags));
    out.push_back(
        GaugeValue("sys.host.disk.io.write.requests", static_cast<double>(wiops / secDuration), tags));
    out.push_back(GaugeValue("sys.host.disk.io.await", static_cast<double>(await / secDuration), tags));
    out.push_back(
        GaugeValue("sys.host.disk.io.rrqm.requests", static_cast<double>(rrqm / secDuration), tags));
    out.push_back(
        GaugeValue("sys.host.disk.io.wrqm.requests", static_cast<double>(wrqm / secDuration), tags));

    const prometheus::Labels labels{{"device", device}};
    // The request gauges are set to the deltas over the whole pair, while the points divide them
    // by secDuration.
    gauges.ReadRequests->Add(labels).Set(static_cast<double>(riops));
    gauges.WriteRequests->Add(labels).Set(static_cast<double>(wiops));
    gauges.Util->Add(labels).Set(util);
    gauges.ReadBytes->Add(labels).Set(read_bytes);
    gauges.WriteBytes->Add(labels).Set(write_bytes);
    out.push_back(GaugeValue("sys.host.disk.io.util", util, tags));
  }
  return out;
}

std::string DiskKernelRelease(const common::HostPaths& paths) {
  if (paths.root == "/") {
    // At root "/", the release recorded at start-up is used; an empty one falls through to
    // osrelease.
    std::string recorded = cgroup::ReleaseVersion();
    if (!recorded.empty()) return recorded;
  }
  auto release = file::ToTrimString(paths.Proc("sys/kernel/osrelease"));
  // On failure an empty release is returned and handed to DiskIoStats as is.
  if (!release.ok()) {
    log::ERRORF("[funcs][DiskKernelRelease] read kernel release failed: {}",
                std::string(release.status().message()));
    return "";
  }
  return *release;
}

CollectorSet DiskIoCollector(const CollectorEnv& env) {
  return DiskIoCollector(env,
                         std::make_shared<DiskIoStats>(env.paths, env.clock, DiskKernelRelease(env.paths)));
}

CollectorSet DiskIoCollector(const CollectorEnv& env, std::shared_ptr<DiskIoStats> stats) {
  auto gauges = std::make_shared<DiskIoGauges>(env.registry);
  config::BlackWhiteList filter;
  // Without a configuration the filter stays default-constructed; it is copied into the closure,
  // so later configuration changes do not reach it.
  if (env.config) filter = env.config->Collector.DiskStats.DeviceName;
  CollectorSet set;
  set.Collectors.push_back(
      {"agent/funcs.IOStatsMetrics", AlwaysList([stats, gauges, filter = std::move(filter)] {
         return IOStatsMetrics(*stats, *gauges, filter);
       })});
  // Read failures are logged by UpdateDiskStats; the history keeps its last pairs.
  set.Samplers.push_back({"disk", [stats](std::stop_token) { (void)stats->UpdateDiskStats(); }, {}});
  return set;
}

nlohmann::ordered_json DiskStatsJson(const DiskStatsMap& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [device, pair] : m) {
    // Always two elements, newest first; previous is null until the device has two samples.
    out[device] = nlohmann::ordered_json::array({SampleJson(pair.newest), SampleJson(pair.previous)});
  }
  return out;
}

}  // namespace vexolt::funcs
