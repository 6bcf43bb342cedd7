#pragma once
// The push routes: local programs hand points to the agent, which forwards them upstream
// at once through the transfer client.

#include <atomic>
#include <cstdint>

#include "agent/grpc/transfer_client.h"
#include "agent/http/push_decode.h"
#include "agent/http/router.h"

namespace vexolt::config {
class ConfigStore;
}
namespace vexolt::grpc {
class TransferClient;
}

namespace vexolt::http {

// Counters of the push routes; one instance per agent, never reset.
struct PushCounters {
  std::atomic<int64_t> ThirdPartFailedNum{0};      // "/api/upload" answered 400 (not the gray path)
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};  // "/api/upload" whose gray upload failed
};

// Everything the push routes use; every referenced object outlives the router.
struct PushDeps {
  const config::ConfigStore& config;
  grpc::TransferClient& transfer;
  PushCounters& counters;
};

// The handlers behind the routes (called by the router; exposed for tests).
Response Update(const PushDeps& deps, const Request& r);
Response Upload(const PushDeps& deps, const Request& r);

// Mounts POST "/api/update" and POST "/api/upload" (open to every peer, run on a worker).
void AddPushRoutes(Router& router, PushDeps deps);

}  // namespace vexolt::http
