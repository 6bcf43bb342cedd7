/*
 * Measures disk capacity per mount: DfMetrics lists the mount points that pass the FileSys
 * filters, gets each one's usage through BuildDeviceUsage with a statfs call bounded by a timeout,
 * turns it into gauge points and sets the registry gauges. DfSource holds the paths and filters,
 * the gauges and the bounded statfs, and DfCollector shares it with the collector closure. The
 * bounded statfs's record of slow mounts therefore lasts from one collection to the next.
 */
#include "agent/funcs/df.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/toolkits/sys/mounts.h"
#include "log/log.h"

namespace vexolt::funcs {
namespace {

// Called only for mounts with inode counts, so a mount without them gets no registry series at
// all, not even for blocks.
void SetGauges(DfGauges& g, const sys::DeviceUsage& u) {
  const prometheus::Labels labels{{"device", u.MountDevice}, {"mount", u.MountPoint}};
  g.Free->Add(labels).Set(static_cast<double>(u.BlocksFree));
  g.Used->Add(labels).Set(static_cast<double>(u.BlocksUsed));
  g.FreePercent->Add(labels).Set(u.BlocksFreePercent);
  g.UsedPercent->Add(labels).Set(u.BlocksUsedPercent);
  g.InodesFree->Add(labels).Set(static_cast<double>(u.InodesFree));
  g.InodesUsed->Add(labels).Set(static_cast<double>(u.InodesUsed));
  g.InodesFreePercent->Add(labels).Set(u.InodesFreePercent);
  g.InodesUsedPercent->Add(labels).Set(u.InodesUsedPercent);
}

// Five block and read-only points always, the four inode points only when inode counts exist: 5 or
// 9 points per mount.
void AppendPoints(const sys::DeviceUsage& u, MetricList& out) {
  const std::vector<std::string> tags{fmt::format("device={},mount={}", u.MountDevice, u.MountPoint)};
  out.push_back(GaugeValue("sys.host.disk.df.used", static_cast<double>(u.BlocksUsed), tags));
  out.push_back(GaugeValue("sys.host.disk.df.free", static_cast<double>(u.BlocksFree), tags));
  out.push_back(GaugeValue("sys.host.disk.df.used.percent", u.BlocksUsedPercent, tags));
  out.push_back(GaugeValue("sys.host.disk.df.free.percent", u.BlocksFreePercent, tags));
  out.push_back(GaugeValue("sys.host.disk.fs.ro", u.ReadOnly, tags));
  // A zero inode count leaves the mount with its five block and read-only points only.
  if (u.InodesAll == 0) return;
  out.push_back(GaugeValue("sys.host.disk.inodes.used", static_cast<double>(u.InodesUsed), tags));
  out.push_back(GaugeValue("sys.host.disk.inodes.free", static_cast<double>(u.InodesFree), tags));
  out.push_back(GaugeValue("sys.host.disk.inodes.used.percent", u.InodesUsedPercent, tags));
  out.push_back(GaugeValue("sys.host.disk.inodes.free.percent", u.InodesFreePercent, tags));
}

// Everything one collection needs, kept by the collector table.
struct DfSource {
  // paths and filters are held by value, so each collection uses the filter set that was in the
  // config at construction.
  DfSource(const CollectorEnv& env, DfOptions options)
      : paths(env.paths),
        filters(env.config->Collector.FileSys),
        gauges(env.registry),
        statfs(std::move(options.statfs), options.statfs_timeout) {}

  const common::HostPaths paths;
  const config::FileSysConfig filters;
  DfGauges gauges;
  sys::BoundedStatfs statfs;
};

}  // namespace

MetricList DfMetrics(const common::HostPaths& paths, const config::FileSysConfig& filters,
                     DfGauges& gauges, sys::BoundedStatfs& statfs) {
  // Mounts whose earlier timed-out statfs has since returned are logged here, before this round
  // measures them again.
  for (const std::string& mount : statfs.TakeReturned()) {
    log::INFOF("[funcs][DfMetrics] statfs of {} has returned; measuring it again", mount);
  }
  MetricList out;
  auto mounts = sys::ListMountPoint(paths, filters);
  // A failed listing yields an empty result and leaves the gauges as they were.
  if (!mounts.ok()) {
    log::ERRORF("[funcs][DfMetrics] get disk mount point failed: {}",
                std::string(mounts.status().message()));
    return out;
  }
  // At most nine points per mount.
  out.reserve(mounts->size() * 9);
  for (const sys::MountEntry& m : *mounts) {
    const std::string& device = m[sys::kMountDevice];
    const std::string& point = m[sys::kMountPoint];
    // Starts as kReturned, so a failure before the callback ever runs is not reported as a
    // timeout.
    sys::BoundedStatfs::Kind kind = sys::BoundedStatfs::Kind::kReturned;
    auto usage = sys::BuildDeviceUsage(
        device, point, m[sys::kMountReadOnly], paths, [&](const std::string& path) {
          // Records how the bounded call ended, for the warning below.
          auto outcome = statfs.Call(path, point);
          kind = outcome.kind;
          return std::move(outcome.result);
        });
    if (!usage.ok()) {
      log::ERRORF("[funcs][DfMetrics] collect disk capacity failed: {} {} {}",
                  std::string(usage.status().message()), device, point);
      // Only a timeout adds the warning; any other failure is logged once and the mount is skipped
      // this round.
      if (kind == sys::BoundedStatfs::Kind::kTimedOut) {
        log::WARNF("[funcs][DfMetrics] statfs of {} has not returned after {}; skipping it until it does",
                   point, sys::DurationText(statfs.timeout()));
      }
      continue;
    }
    // A mount reporting zero blocks produces neither points nor gauges.
    if (usage->BlocksAll == 0) continue;
    AppendPoints(*usage, out);
    if (usage->InodesAll != 0) SetGauges(gauges, *usage);
  }
  return out;
}

DfGauges::DfGauges(Registry& registry)
    : Free(&registry.AddHostGauge("disk_df_free", "node disk df free")),
      Used(&registry.AddHostGauge("disk_df_used", "node disk df used")),
      FreePercent(&registry.AddHostGauge("disk_df_free_percent", "node disk df free percent")),
      UsedPercent(&registry.AddHostGauge("disk_df_used_percent", "node disk df used percent")),
      InodesFree(&registry.AddHostGauge("disk_inodes_free", "node disk inodes free")),
      InodesUsed(&registry.AddHostGauge("disk_inodes_used", "node disk inodes used")),
      InodesFreePercent(&registry.AddHostGauge("disk_inodes_free_percent", "node disk inodes free percent")),
      InodesUsedPercent(&registry.AddHostGauge("disk_inodes_used_percent", "node disk inodes used percent")) {}

CollectorSet DfCollector(const CollectorEnv& env) { return DfCollector(env, DfOptions{}); }

CollectorSet DfCollector(const CollectorEnv& env, DfOptions options) {
  // The closure holds the shared_ptr, so the source and its bounded statfs live as long as the
  // collector entry.
  auto source = std::make_shared<DfSource>(env, std::move(options));
  return {{{"agent/funcs.DfMetrics", AlwaysList([source] {
              return DfMetrics(source->paths, source->filters, source->gauges, source->statfs);
            })}},
          {}};
}

}  // namespace vexolt::funcs
