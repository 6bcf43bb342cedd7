#pragma once
// The metrics registry that the local HTTP API publishes, and the gauge families the
// collectors set. One instance per agent, created at start-up before any collector runs;
// the families live as long as the instance. Setting gauges and collecting the registry
// may happen concurrently from any thread (the library synchronises).

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <string_view>

namespace vexolt::funcs {

using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// Gauges of the CPU collector, label "cpu" = the /proc/stat row name.
struct CpuGauges {
  GaugeFamily* Usage = nullptr;
  GaugeFamily* Iowait = nullptr;
  GaugeFamily* Irq = nullptr;
  GaugeFamily* SoftIrq = nullptr;
  GaugeFamily* Idle = nullptr;
  GaugeFamily* User = nullptr;
  GaugeFamily* Nice = nullptr;
  GaugeFamily* System = nullptr;
  GaugeFamily* Steal = nullptr;
  GaugeFamily* Guest = nullptr;
  // Counts of processors with high soft-interrupt load (label cpu="cpu"). Kept but not
  // registered, so they are not published.
  std::unique_ptr<GaugeFamily> SoftIrqHigher50;
  std::unique_ptr<GaugeFamily> SoftIrqHigher70;
  std::unique_ptr<GaugeFamily> SoftIrqHigher85;
  std::unique_ptr<GaugeFamily> SoftIrqHigher90;
};

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry to collect and serialise.
  prometheus::Registry& Prometheus() { return *registry_; }
  const std::shared_ptr<prometheus::Registry>& SharedPrometheus() const { return registry_; }

  CpuGauges& Cpu() { return cpu_; }

  // Published name of a host gauge: namespace "sys", subsystem "host".
  static std::string HostGaugeName(std::string_view name);

 private:
  GaugeFamily& AddHostGauge(std::string_view name, const std::string& help);

  std::shared_ptr<prometheus::Registry> registry_;
  CpuGauges cpu_;
};

}  // namespace vexolt::funcs
