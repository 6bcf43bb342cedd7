#pragma once
// The memory collector: memory and swap in use and free, in KiB and in percent of the
// total, from /proc/meminfo.

#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "agent/toolkits/sys/meminfo.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// The values of one reading. Sizes in KiB; percents 0..100 to one decimal place, 0 when
// the total is 0.
struct MemValues {
  double used = 0;  // MemTotal - free (unsigned)
  double free = 0;  // MemAvailable, or MemFree + Buffers + Cached without it
  double free_percent = 0;
  double used_percent = 0;
  double swap_used = 0;
  double swap_free = 0;
  double swap_free_percent = 0;
  double swap_used_percent = 0;
};
MemValues ComputeMemValues(const sys::Mem& m);

// The four memory gauges. They are published only from the first successful reading on:
// Set registers them then (registerMem). Not thread-safe: used from the memory group's
// task only (the registry synchronises the gauges themselves).
class MemGauges {
 public:
  explicit MemGauges(Registry& registry) : registry_(registry) {}
  MemGauges(const MemGauges&) = delete;
  MemGauges& operator=(const MemGauges&) = delete;

  void Set(const MemValues& v);
  bool Registered() const { return registerMem; }

 private:
  Registry& registry_;
  bool registerMem = false;
  prometheus::Gauge* used_ = nullptr;
  prometheus::Gauge* free_ = nullptr;
  prometheus::Gauge* used_percent_ = nullptr;
  prometheus::Gauge* free_percent_ = nullptr;
};

// Eight points, no tags: "sys.host.memory.used", ".free", ".swap.used", ".swap.free",
// ".free.percent", ".used.percent", ".swap.free.percent", ".swap.used.percent". Empty
// after an ERROR line when /proc/meminfo cannot be read.
MetricList MemMetrics(const common::HostPaths& paths, MemGauges& gauges);

// The memory source for the collector table: "agent/funcs.MemMetrics".
CollectorSet MemCollector(const CollectorEnv& env);

}  // namespace vexolt::funcs
