/*
 * Keeps, per network interface, the newest and the previous counter sample, and turns each
 * complete pair into metric points and registry gauges. A refresher calls UpdateIfStats, which
 * reads every interface and swaps in a new history map under the exclusive lock. The collector
 * NetMetrics copies that map under the shared lock and works only on the copy. Counter differences
 * go through NetDelta with one of the Net* difference functions, and each of these wraps instead
 * of overflowing. NetCollector wires both sides to one shared NetStats and one NetGauges.
 */
#include "agent/funcs/net.h"

#include <limits>
#include <mutex>
#include <utility>

#include "log/log.h"

namespace vexolt::funcs {
namespace {

using sys::NetIf;

// Kernel counters are unsigned and may exceed the signed range (they are then read as the
// largest signed value) or go backwards; the arithmetic on them wraps instead of
// overflowing.
int64_t Sub(int64_t a, int64_t b) {
  // Subtracting as uint64_t wraps modulo 2^64, so a counter that went backwards gives a negative
  // delta (1000 - 5000 = -4000), and no pair of inputs is undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t Mul(int64_t a, int64_t b) {
  // Wraps the same way, so the multiplication by 100 in DroppedPercent cannot overflow even for a
  // huge dropped count.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Truncating division; b != 0.
int64_t Div(int64_t a, int64_t b) {
  // INT64_MIN / -1 would overflow. Negating through Sub wraps it back to INT64_MIN instead.
  if (b == -1) return Sub(0, a);
  return a / b;
}

// dropped * 100 / packets in whole percent; 0 without packets.
double DroppedPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0;
  // Integer division truncates toward zero before the conversion. 3 of 400 gives 300 / 400 = 0 and
  // 5 of 400 gives 1. When both counters went backwards, -5 of -200 gives -500 / -200 = 2.
  return static_cast<double>(Div(Mul(dropped, 100), packets));
}

}  // namespace

int64_t NetInBytes(const NetIf& n, const NetIf& p) { return Sub(n.InBytes, p.InBytes); }
int64_t NetOutBytes(const NetIf& n, const NetIf& p) { return Sub(n.OutBytes, p.OutBytes); }
int64_t NetInPackages(const NetIf& n, const NetIf& p) { return Sub(n.InPackages, p.InPackages); }
int64_t NetOutPackages(const NetIf& n, const NetIf& p) { return Sub(n.OutPackages, p.OutPackages); }
int64_t NetInDropped(const NetIf& n, const NetIf& p) { return Sub(n.InDropped, p.InDropped); }
int64_t NetOutDropped(const NetIf& n, const NetIf& p) { return Sub(n.OutDropped, p.OutDropped); }
int64_t NetInErrors(const NetIf& n, const NetIf& p) { return Sub(n.InErrors, p.InErrors); }
int64_t NetOutErrors(const NetIf& n, const NetIf& p) { return Sub(n.OutErrors, p.OutErrors); }
int64_t NetTS(const NetIf& n, const NetIf& p) {
  // duration_cast truncates, so a 59.9 s window counts as 59 s. Anything under one second counts
  // as 0, and NetMetrics then skips it.
  return std::chrono::duration_cast<std::chrono::seconds>(n.TS - p.TS).count();
}

int64_t NetDelta(const IfaceStatsMap& m, std::string_view iface, NetDiffFn f) {
  auto it = m.find(iface);
  // After its first sample an interface has newest but no previous. If either pointer is null
  // there is no delta.
  if (it == m.end() || !it->second.newest || !it->second.previous) return 0;
  return f(*it->second.newest, *it->second.previous);
}

NetGauges::NetGauges(Registry& registry)
    : InBytes(&registry.AddHostGauge("net_in_bytes", "node net in bytes")),
      OutBytes(&registry.AddHostGauge("net_out_bytes", "node net out bytes")),
      InPercent(&registry.AddHostGauge("net_in_percent", "node net in percent")),
      OutPercent(&registry.AddHostGauge("net_out_percent", "node net out percent")) {}

NetStats::NetStats(common::HostPaths paths, common::Clock& clock, std::vector<std::string> onlyPrefix)
    : paths_(std::move(paths)), clock_(clock), onlyPrefix_(std::move(onlyPrefix)) {}

absl::StatusOr<std::vector<NetIf>> NetStats::NetIfs() const {
  return sys::NetIfs(paths_, clock_, onlyPrefix_);
}

absl::Status NetStats::UpdateIfStats() {
  auto samples = NetIfs();
  if (!samples.ok()) {
    log::ERRORF("[funcs][UpdateIfStats] collect iface stats failed: {}",
                std::string(samples.status().message()));
    return samples.status();
  }
  UpdateIfStatsFrom(std::move(*samples));
  return absl::OkStatus();
}

void NetStats::UpdateIfStatsFrom(std::vector<NetIf> samples) {
  // The exclusive lock covers both the read of the old map and the swap, so a reader sees either
  // the whole old history or the whole new one.
  std::unique_lock lk(isLock);
  // Building a fresh map, not updating in place, drops every interface that is absent from this
  // read.
  IfaceStatsMap next;
  for (NetIf& s : samples) {
    std::shared_ptr<const NetIf> former;
    // The old newest becomes the new previous, and an interface new to the history gets a null
    // previous. If one read lists a name twice, the later sample wins and both pair with the same
    // old newest.
    if (auto it = ifaceStatsMap.find(s.Iface); it != ifaceStatsMap.end()) former = it->second.newest;
    // The key is copied before s is moved into the shared pointer.
    std::string iface = s.Iface;
    next.insert_or_assign(std::move(iface),
                          NetIfPair{std::make_shared<const NetIf>(std::move(s)), std::move(former)});
  }
  ifaceStatsMap = std::move(next);
}

IfaceStatsMap NetStats::GetIfStats() const {
  std::shared_lock lk(isLock);
  // The shared pointers are copied, not the samples, which are const and shared with the live
  // history.
  return ifaceStatsMap;
}

int64_t NetStats::NetDelta(std::string_view iface, NetDiffFn f) const {
  std::shared_lock lk(isLock);
  return funcs::NetDelta(ifaceStatsMap, iface, f);
}

MetricList NetMetrics(const NetStats& stats, NetGauges& gauges) {
  MetricList out;
  // Samples never change once stored: the copy describes the history as one moment.
  const IfaceStatsMap history = stats.GetIfStats();
  // One tag slot, overwritten for each interface.
  std::vector<std::string> tags(1);
  for (const auto& [iface, pair] : history) {
    if (!pair.newest || !pair.previous) continue;
    // The pair is complete here, so a 0 can only mean the window truncated to under one second.
    const int64_t seconds = NetDelta(history, iface, NetTS);
    // Two samples within one second describe no window to divide by.
    if (seconds == 0) continue;
    const double duration = static_cast<double>(seconds);

    const int64_t netInBytes = NetDelta(history, iface, NetInBytes);
    const int64_t netOutBytes = NetDelta(history, iface, NetOutBytes);
    const int64_t netInPackages = NetDelta(history, iface, NetInPackages);
    const int64_t netOutPackages = NetDelta(history, iface, NetOutPackages);
    const int64_t netInErrors = NetDelta(history, iface, NetInErrors);
    const int64_t netOutErrors = NetDelta(history, iface, NetOutErrors);
    const int64_t netInDropped = NetDelta(history, iface, NetInDropped);
    const int64_t netOutDropped = NetDelta(history, iface, NetOutDropped);
    // The utilisation fields are differenced and divided by the window like the byte counters.
    // With 1000 B/s in on a 1 Mb/s link, the test expects 0.8.
    const double inPercent = (pair.newest->InPercent - pair.previous->InPercent) / duration;
    const double outPercent = (pair.newest->OutPercent - pair.previous->OutPercent) / duration;
    const double inBytes = static_cast<double>(netInBytes) / duration;
    const double outBytes = static_cast<double>(netOutBytes) / duration;

    tags[0] = "iface=" + iface;
    out.push_back(GaugeValue("sys.host.net.in.bytes", inBytes, tags));
    out.push_back(GaugeValue("sys.host.net.out.bytes", outBytes, tags));
    out.push_back(GaugeValue("sys.host.net.in.packets", static_cast<double>(netInPackages) / duration, tags));
    out.push_back(
        GaugeValue("sys.host.net.out.packets", static_cast<double>(netOutPackages) / duration, tags));
    out.push_back(GaugeValue("sys.host.net.in.errors", static_cast<double>(netInErrors) / duration, tags));
    out.push_back(GaugeValue("sys.host.net.out.errors", static_cast<double>(netOutErrors) / duration, tags));
    // Dropped counts cover the whole window and are not divided by the duration.
    out.push_back(GaugeValue("sys.host.net.in.dropped", static_cast<double>(netInDropped), tags));
    out.push_back(GaugeValue("sys.host.net.out.dropped", static_cast<double>(netOutDropped), tags));
    // Any name containing the substring skips these two points, but the percent gauges below are
    // still set.
    if (iface.find("vent") == std::string::npos) {
      out.push_back(GaugeValue("sys.host.net.in.percent", inPercent, tags));
      out.push_back(GaugeValue("sys.host.net.out.percent", outPercent, tags));
    }
    out.push_back(
        GaugeValue("sys.host.net.in.dropped.percent", DroppedPercent(netInDropped, netInPackages), tags));
    out.push_back(
        GaugeValue("sys.host.net.out.dropped.percent", DroppedPercent(netOutDropped, netOutPackages), tags));

    const prometheus::Labels labels{{"iface", iface}};
    // The gauges take the same unrounded rates as the points, for every interface that gets this
    // far.
    gauges.InBytes->Add(labels).Set(inBytes);
    gauges.OutBytes->Add(labels).Set(outBytes);
    gauges.InPercent->Add(labels).Set(inPercent);
    gauges.OutPercent->Add(labels).Set(outPercent);
  }
  return out;
}

std::chrono::seconds NetRefreshPause(config::ConfigStore* store, const config::ConfigPtr& config) {
  // The accessor points ConfiguredPause at interval.net, and 60 is the fallback in seconds.
  return ConfiguredPause(store, config, [](config::GlobalConfig& c) -> int& { return c.Interval.Net; }, 60);
}

CollectorSet NetCollector(const CollectorEnv& env) {
  std::vector<std::string> prefixes;
  // Without a configuration the prefix list stays empty, so every interface is sampled.
  if (env.config) prefixes = env.config->Collector.IfacePrefix;
  auto stats = std::make_shared<NetStats>(env.paths, env.clock, std::move(prefixes));
  auto gauges = std::make_shared<NetGauges>(env.registry);
  CollectorSet set;
  // The collector and the sampler capture the same shared stats, so the sampler's writes are what
  // the collector reads.
  set.Collectors.push_back(
      {"agent/funcs.NetMetrics", AlwaysList([stats, gauges] { return NetMetrics(*stats, *gauges); })});
  // Read failures are logged by UpdateIfStats; the history keeps its last pairs.
  set.Samplers.push_back(
      {"net", [stats](std::stop_token) { (void)stats->UpdateIfStats(); },
       [store = env.store, config = env.config] { return NetRefreshPause(store, config); }});
  return set;
}

}  // namespace vexolt::funcs
