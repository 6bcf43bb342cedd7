#include "agent/funcs/registry.h"

namespace vexolt::funcs {
namespace {

std::unique_ptr<GaugeFamily> UnpublishedHostGauge(std::string_view name, const std::string& help) {
  return std::make_unique<GaugeFamily>(Registry::HostGaugeName(name), help, prometheus::Labels{});
}

}  // namespace

std::string Registry::HostGaugeName(std::string_view name) {
  std::string out = "sys_host_";
  out += name;
  return out;
}

GaugeFamily& Registry::AddHostGauge(std::string_view name, const std::string& help) {
  return prometheus::BuildGauge().Name(HostGaugeName(name)).Help(help).Register(*registry_);
}

Registry::Registry() : registry_(std::make_shared<prometheus::Registry>()) {
  cpu_.Usage = &AddHostGauge("cpu_usage", "node cpu usage");
  cpu_.Iowait = &AddHostGauge("cpu_iowait", "node cpu iowait");
  cpu_.Irq = &AddHostGauge("cpu_irq", "node cpu irq");
  cpu_.SoftIrq = &AddHostGauge("cpu_softirq", "node cpu softirq");
  cpu_.Idle = &AddHostGauge("cpu_idle", "node cpu idle");
  cpu_.User = &AddHostGauge("cpu_user", "node cpu user");
  cpu_.Nice = &AddHostGauge("cpu_nice", "node cpu nice");
  cpu_.System = &AddHostGauge("cpu_system", "node cpu system");
  cpu_.Steal = &AddHostGauge("cpu_steal", "node cpu steal");
  cpu_.Guest = &AddHostGauge("cpu_guest", "node cpu guest");
  cpu_.SoftIrqHigher50 = UnpublishedHostGauge("cpu_softirq_higher50", "node cpu softirq higher 50");
  cpu_.SoftIrqHigher70 = UnpublishedHostGauge("cpu_softirq_higher70", "node cpu softirq higher 70");
  cpu_.SoftIrqHigher85 = UnpublishedHostGauge("cpu_softirq_higher85", "node cpu softirq higher 85");
  cpu_.SoftIrqHigher90 = UnpublishedHostGauge("cpu_softirq_higher90", "node cpu softirq higher 90");
}

}  // namespace vexolt::funcs
