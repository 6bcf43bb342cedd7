#pragma once
// What the receive queue and the spool resender need from the transfer client.

#include <absl/status/status.h>

#include "agent/funcs/metric.h"

namespace vexolt::grpc {

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends the batch to the main transfer group; retry is the attempt number (0, 1, 2).
  // The batch is lent to the request for the call and is unchanged afterwards.
  virtual absl::Status Update(funcs::Batch& points, int retry) = 0;
  // Sends the batch to the gray transfer group.
  virtual absl::Status UpdateGary(funcs::Batch& points) = 0;
  // At process end: cuts short every Update and UpdateGary in progress and fails every
  // later one at once (CANCELLED), so no send outlives the stop. Points of a cut call may
  // still have reached the upstream.
  virtual void CancelCalls() {}
};

}  // namespace vexolt::grpc
