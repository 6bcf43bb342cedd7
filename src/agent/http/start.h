#pragma once
// Start of the local HTTP API: the route table and the server on the host and loopback
// addresses.

#include <memory>

#include <absl/status/statusor.h>

#include "agent/config/config.h"
#include "agent/http/management.h"
#include "agent/http/metrics.h"
#include "agent/http/pprof.h"
#include "agent/http/push.h"
#include "agent/http/server.h"

namespace vexolt::http {

// Everything the routes use; every referenced object outlives the server.
struct HttpDeps {
  ManagementDeps management;
  MetricsDeps metrics;
  PprofDeps pprof;
  PushDeps push;
};

// The route table: the profiling routes, then "/api", "/debug/test", "/api/config",
// "/api/version", "/api/stats", "/api/reload", "/api/metrics", "/api/dbmodel",
// "/api/update", "/api/upload".
Router BuildRouter(const HttpDeps& deps);

// Server settings from the configuration: ip and 127.0.0.1 at http.listen_port, the body
// limit http.max_body_bytes.
ServerOptions ServerOptionsFrom(const config::GlobalConfig& cfg);

// With http.enabled false: nullptr at once, nothing listens. Otherwise writes
// "[INFO][http][StartHttp] http listening <ip:port> 127.0.0.1:<port>" on the console log,
// binds both listeners and serves on the server's own threads; the server runs until it is
// destroyed. A listener that cannot be opened is returned as the error (the caller ends
// the agent).
absl::StatusOr<std::unique_ptr<Server>> StartHttp(const HttpDeps& deps);

}  // namespace vexolt::http
