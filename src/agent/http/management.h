#pragma once
// The management routes: the route listing, the configuration and version records, the
// self statistics, the configuration reload, the debug change of transfer.ns and the
// history dumps.

#include <functional>
#include <memory>

#include <absl/status/status.h>

#include "agent/http/router.h"
#include "agent/http/stats.h"

namespace vexolt::config {
class ConfigStore;
}
namespace vexolt::funcs {
class CpuStats;
class DiskIoStats;
}  // namespace vexolt::funcs

namespace vexolt::http {

// Everything the management routes use; every referenced object outlives the router.
struct ManagementDeps {
  config::ConfigStore& config;
  SelfStats& stats;
  // The CPU and disk histories of the collector table; null ones dump as empty.
  std::shared_ptr<const funcs::CpuStats> cpu_stats;
  std::shared_ptr<const funcs::DiskIoStats> disk_stats;
};

// Mounts, in this order: GET "/api", "/debug/test" (loopback only), "/api/config",
// "/api/version", "/api/stats", "/api/reload" (loopback only, on a worker).
void AddManagementRoutes(Router& router, const ManagementDeps& deps);

// Mounts GET "/api/dbmodel".
void AddDbModelRoute(Router& router, const ManagementDeps& deps);

// Loads the store's configuration file again and installs the new record whole, except
// that a record whose ip does not count as configured keeps the address in use (detected
// at start-up, or re-detected since), so points and heartbeats keep their endpoint. On a
// failure nothing changes and the status holds the console text of LoadConfigInto.
absl::Status ReloadConfig(config::ConfigStore& store);

}  // namespace vexolt::http
