#pragma once
// The filesystem usage collector: space and inodes used and free, and the read-only flag,
// of every mount that the configured filters admit.

#include <chrono>

#include "agent/config/config.h"
#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "agent/toolkits/sys/statfs.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// Registry gauges of the collector, labels "device" and "mount" (mount device and mount
// point). Created and registered when constructed (registering again on the same registry
// reuses the families). A label pair stays with its last value once set.
struct DfGauges {
  explicit DfGauges(Registry& registry);

  GaugeFamily* Free = nullptr;
  GaugeFamily* Used = nullptr;
  GaugeFamily* FreePercent = nullptr;
  GaugeFamily* UsedPercent = nullptr;
  GaugeFamily* InodesFree = nullptr;
  GaugeFamily* InodesUsed = nullptr;
  GaugeFamily* InodesFreePercent = nullptr;
  GaugeFamily* InodesUsedPercent = nullptr;
};

// One collection. For every admitted mount (sys::ListMountPoint) with blocks, tagged
// "device=<device>,mount=<point>": "sys.host.disk.df.used", ".df.free", ".df.used.percent",
// ".df.free.percent", ".fs.ro", and with inodes also "sys.host.disk.inodes.used",
// ".inodes.free", ".inodes.used.percent", ".inodes.free.percent", after which the eight
// gauges are set (unrounded). A mount whose statfs fails, or does not return within the
// time-out of `statfs`, is logged at ERROR and left out; the first time-out of a mount is
// also logged at WARN, and the mount is not measured again until that call has returned
// (logged at INFO). Empty after an ERROR line when /proc/mounts cannot be read. Called from
// one thread at a time (statfs is not thread-safe).
MetricList DfMetrics(const common::HostPaths& paths, const config::FileSysConfig& filters,
                     DfGauges& gauges, sys::BoundedStatfs& statfs);

// What tests change in the source: the statfs behind the collector and its time-out.
struct DfOptions {
  sys::StatfsFn statfs = sys::Statfs;
  std::chrono::milliseconds statfs_timeout = sys::BoundedStatfs::kDefaultTimeout;
};

// The filesystem source for the collector table: "agent/funcs.DfMetrics", no sampler. The
// gauges are registered here; the statfs worker starts with the first collection.
CollectorSet DfCollector(const CollectorEnv& env);
CollectorSet DfCollector(const CollectorEnv& env, DfOptions options);

}  // namespace vexolt::funcs
