#pragma once
// One alive signal to the hbs server that the hbs pool's hash ring chooses.

#include <cstdint>

#include <absl/status/statusor.h>

#include "transfer.pb.h"

namespace vexolt::common {
class Clock;
}
namespace vexolt::config {
class ConfigStore;
}

namespace vexolt::grpc {

class GrpcCache;
class ConnGauges;
struct TransferCounters;

class HbsClient {
 public:
  // hbsPool is the hbs pool; every argument must outlive the client.
  HbsClient(const config::ConfigStore& cfg, GrpcCache& hbsPool, TransferCounters& counters, ConnGauges& gauges,
            common::Clock& clock);

  // Sends one HeartbeatAlive with the given count and the heartbeat.timeout deadline;
  // returns the reply or the error (already logged).
  absl::StatusOr<::vexolt::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count);

 private:
  const config::ConfigStore& cfg_;
  GrpcCache& pool_;
  TransferCounters& counters_;
  ConnGauges& gauges_;
  common::Clock& clock_;
};

}  // namespace vexolt::grpc
