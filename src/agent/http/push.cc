#include "agent/http/push.h"

namespace vexolt::http {

void AddPushRoutes(Router& router, PushDeps deps) {}

}  // namespace vexolt::http
