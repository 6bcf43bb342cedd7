/*
 * Turns the agent configuration and dependencies into a running local HTTP server. BuildRouter
 * registers every route group on one Router, ServerOptionsFrom maps configuration fields onto
 * ServerOptions, and StartHttp combines them, logging the two listen addresses before binding.
 */
#include "agent/http/start.h"

#include "agent/config/config.h"
#include "log/log.h"

namespace vexolt::http {

Router BuildRouter(const HttpDeps& deps) {
  Router router;
  AddPprofRoutes(router, deps.pprof);
  AddManagementRoutes(router, deps.management);
  AddMetricsRoute(router, deps.metrics);
  AddDbModelRoute(router, deps.management);
  // Groups are added in this order onto one table.
  AddPushRoutes(router, deps.push);
  return router;
}

ServerOptions ServerOptionsFrom(const config::GlobalConfig& cfg) {
  ServerOptions o;
  o.host_ip = cfg.Ip;
  o.port = cfg.Http.ListenPort;
  // A zero or negative max body size keeps the 64 MiB default from ServerOptions.
  if (cfg.Http.MaxBodyBytes > 0) o.body_limit = static_cast<uint64_t>(cfg.Http.MaxBodyBytes);
  return o;
}

absl::StatusOr<std::unique_ptr<Server>> StartHttp(const HttpDeps& deps) {
  config::ConfigPtr cfg = deps.management.config.Get();
  // An ok result holding nullptr, not an error; callers must check for a null server.
  if (!cfg->Http.Enabled) return nullptr;
  ServerOptions opts = ServerOptionsFrom(*cfg);
  // Logged before Start, so the line appears even when binding then fails.
  VEXOLT_CONSOLE("[INFO][http][StartHttp] http listening {} {}", ListenAddress(opts.host_ip, opts.port),
                 ListenAddress(opts.loopback_ip, opts.port));
  auto server = std::make_unique<Server>(BuildRouter(deps), std::move(opts));
  if (absl::Status st = server->Start(); !st.ok()) return st;
  return server;
}

}  // namespace vexolt::http
