#pragma once
// The kernel-log keyword call to the hbs server that the hbs pool's hash ring chooses (the
// server the heartbeat talks to).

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

class KlogConfClient {
 public:
  // hbsPool is the hbs pool; every argument must outlive the client.
  KlogConfClient(const config::ConfigStore& cfg, GrpcCache& hbsPool, TransferCounters& counters, ConnGauges& gauges,
                 common::Clock& clock);

  // One KernelLogConf call ("Ip", a new session id, the time) with the heartbeat.timeout
  // deadline. The request and the reply are logged at DEBUG; a failure is returned, and
  // logged by the caller.
  absl::StatusOr<::vexolt::KernelLogConfResponse> KernelLogConf();

 private:
  const config::ConfigStore& cfg_;
  GrpcCache& pool_;
  TransferCounters& counters_;
  ConnGauges& gauges_;
  common::Clock& clock_;
};

}  // namespace vexolt::grpc
