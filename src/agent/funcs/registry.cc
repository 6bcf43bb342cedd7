/*
 * Builds the agent's host gauge families. Every name gets the prefix "sys_host_", and a family is
 * either registered in the owned prometheus registry or created standalone for its caller to keep.
 */
#include "agent/funcs/registry.h"

namespace vexolt::funcs {

// Plain concatenation with no separator added, so "cpu_usage" becomes "sys_host_cpu_usage".
std::string Registry::HostGaugeName(std::string_view name) {
  std::string out = "sys_host_";
  out += name;
  return out;
}

GaugeFamily& Registry::AddHostGauge(std::string_view name, const std::string& help) {
  return prometheus::BuildGauge().Name(HostGaugeName(name)).Help(help).Register(*registry_);
}

std::unique_ptr<GaugeFamily> Registry::UnpublishedHostGauge(std::string_view name,
                                                            const std::string& help) {
  return std::make_unique<GaugeFamily>(HostGaugeName(name), help, prometheus::Labels{});
}

Registry::Registry() : registry_(std::make_shared<prometheus::Registry>()) {}

}  // namespace vexolt::funcs
