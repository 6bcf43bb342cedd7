#pragma once
// Profiling routes under "/debug/pprof/".

#include "agent/http/router.h"
#include "common/clock.h"

namespace vexolt::http {

struct PprofDeps {
  common::Clock& clock;
};

// Mounts the profiling index and the profiles (loopback listener only).
void AddPprofRoutes(Router& router, PprofDeps deps);

}  // namespace vexolt::http
