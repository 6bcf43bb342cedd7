#include "agent/http/pprof.h"

namespace vexolt::http {

void AddPprofRoutes(Router& router, PprofDeps deps) {}

}  // namespace vexolt::http
