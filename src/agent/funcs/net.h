#pragma once
// Network interfaces: the /proc/net/dev history kept by the interface refresher, and the
// collector that turns the last two samples of every interface into per-second rates, drop
// counts and percents and link-utilisation percents.

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "agent/toolkits/sys/net_dev.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// The two samples of one interface; never changed once stored. `previous` is null after
// the first sample.
struct NetIfPair {
  std::shared_ptr<const sys::NetIf> newest;
  std::shared_ptr<const sys::NetIf> previous;
};
// Interface name -> pair.
using IfaceStatsMap = std::map<std::string, NetIfPair, std::less<>>;

// Difference functions over a complete pair: newest minus previous of the counter they
// name (wrapping, never overflowing), NetTS the window in whole seconds (truncated).
using NetDiffFn = int64_t (*)(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetTS(const sys::NetIf& n, const sys::NetIf& p);

// f applied to the interface's pair; 0 when it has no entry or no previous sample.
int64_t NetDelta(const IfaceStatsMap& m, std::string_view iface, NetDiffFn f);

// Registry gauges of the interface collector, label "iface". Created and registered when
// constructed.
struct NetGauges {
  explicit NetGauges(Registry& registry);

  GaugeFamily* InBytes = nullptr;     // "net_in_bytes"
  GaugeFamily* OutBytes = nullptr;    // "net_out_bytes"
  GaugeFamily* InPercent = nullptr;   // "net_in_percent"
  GaugeFamily* OutPercent = nullptr;  // "net_out_percent"
};

// Owner of the interface history. One instance per agent; every member is thread-safe: the
// refresher writes under isLock, readers take it shared.
class NetStats {
 public:
  // onlyPrefix: the interface name prefixes sampled (all interfaces when empty).
  NetStats(common::HostPaths paths, common::Clock& clock, std::vector<std::string> onlyPrefix);
  NetStats(const NetStats&) = delete;
  NetStats& operator=(const NetStats&) = delete;

  // One read (see sys::NetIfs).
  absl::StatusOr<std::vector<sys::NetIf>> NetIfs() const;

  // One refresher step. A read failure is logged at ERROR, leaves the history unchanged and
  // is returned. Otherwise every interface read gets the new sample as its newest, and an
  // interface missing from the read leaves the history (it is gone, or no longer carries
  // traffic), so it is no longer reported.
  absl::Status UpdateIfStats();
  // The part of UpdateIfStats after the read.
  void UpdateIfStatsFrom(std::vector<sys::NetIf> samples);

  // A copy of the history taken under the read lock.
  IfaceStatsMap GetIfStats() const;
  // NetDelta over the history, under the read lock.
  int64_t NetDelta(std::string_view iface, NetDiffFn f) const;

 private:
  const common::HostPaths paths_;
  common::Clock& clock_;
  const std::vector<std::string> onlyPrefix_;
  mutable std::shared_mutex isLock;
  IfaceStatsMap ifaceStatsMap;
};

// The interface collector. For every interface of the history with two samples at least a
// second apart, tagged "iface=<name>": "sys.host.net.in.bytes", ".out.bytes",
// ".in.packets", ".out.packets", ".in.errors", ".out.errors" (per second), ".in.dropped",
// ".out.dropped" (counts over the window), ".in.percent", ".out.percent" (link utilisation;
// not for names containing "vent"), ".in.dropped.percent", ".out.dropped.percent". Sets
// the four gauges of each reported interface. Never fails.
MetricList NetMetrics(const NetStats& stats, NetGauges& gauges);

// Pause of the interface refresher: interval.net of the live configuration (store when
// non-null, else config); below 1 it is set to 60 in the store and 60 s is the pause.
std::chrono::seconds NetRefreshPause(config::ConfigStore* store, const config::ConfigPtr& config);

// The interface source for the collector table: "agent/funcs.NetMetrics" and the refresher
// "net" (UpdateIfStats with collector.ifaceprefix, then NetRefreshPause), sharing one
// history.
CollectorSet NetCollector(const CollectorEnv& env);

}  // namespace vexolt::funcs
