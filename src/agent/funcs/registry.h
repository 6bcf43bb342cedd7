#pragma once
// The metrics registry that the local HTTP API publishes. One instance per agent, created
// at start-up before any collector is built; it outlives every gauge family registered in
// it. Each collector declares and creates its own gauges beside its code. Setting gauges and
// collecting the registry may happen concurrently from any thread (the library synchronises).

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <string_view>

namespace vexolt::funcs {

using GaugeFamily = prometheus::Family<prometheus::Gauge>;

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry to collect and serialise.
  prometheus::Registry& Prometheus() { return *registry_; }
  const std::shared_ptr<prometheus::Registry>& SharedPrometheus() const { return registry_; }

  // Published name of a host gauge: namespace "sys", subsystem "host".
  static std::string HostGaugeName(std::string_view name);

  // Registers (publishes) the host gauge family `name`. Registering the same name and help
  // again returns the family already registered.
  GaugeFamily& AddHostGauge(std::string_view name, const std::string& help);

  // A host gauge family that is kept by its owner and never published.
  static std::unique_ptr<GaugeFamily> UnpublishedHostGauge(std::string_view name,
                                                           const std::string& help);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
};

}  // namespace vexolt::funcs
