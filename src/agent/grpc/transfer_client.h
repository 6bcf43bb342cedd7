#pragma once
// The client of the upstream ingest service: Update through the transfer pool, the other
// operations over a direct connection of their own for the one call. Nothing is retried
// here. All operations are safe to call from several threads at once.

#include <string>

#include <absl/status/status.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json.hpp>

#include "agent/funcs/metric.h"
#include "agent/grpc/call.h"
#include "agent/grpc/sender.h"
#include "transfer.pb.h"

namespace vexolt::config {
class ConfigStore;
}
namespace vexolt::nameservice {
class NameContainer;
}

namespace vexolt::grpc {

class GrpcCache;
class ConnGauges;
struct TransferCounters;

using StringBatch = ::google::protobuf::RepeatedPtrField<::vexolt::TransferStringRequest_MetricValue>;

// Result of a forwarded pushed request: the error (ok on success) and the result object
// (keys "Total", "Valid", "Invalid", "SessionId"/"SessionID", "Message", "RetCode").
struct ThirdPartResult {
  absl::Status err;
  nlohmann::ordered_json reponse;
};

// Return codes of ThirdPartUpload.
inline constexpr int kRetEmptyPoint = 110104;
inline constexpr int kRetNoAddr = 110105;
inline constexpr int kRetDial = 110106;
inline constexpr int kRetNoToken = 110107;
inline constexpr int kRetCall = 110108;
inline constexpr int kRetAllInvalid = 110109;

class TransferClient final : public Sender {
 public:
  // Every argument must outlive the client. pool is the transfer pool.
  TransferClient(const config::ConfigStore& cfg, const nameservice::NameContainer& names, GrpcCache& pool,
                 TransferCounters& counters, ConnGauges& gauges);

  // Sends the batch to the main group through the pool; an empty batch succeeds at once.
  // The batch is lent to the request and is unchanged afterwards.
  absl::Status Update(funcs::Batch& points, int retry) override;
  // Sends the batch (also an empty one) to the gray group over a direct connection.
  absl::Status UpdateGary(funcs::Batch& points) override;
  void CancelCalls() override { canceller_.CancelAll(); }
  // Sends text-valued points with StringUpdate to the main group over a direct connection.
  absl::Status StringUpdate(StringBatch& points);
  // Forwards a pushed request to the main group; completes an empty Ip and SessionId in
  // place. The request must carry its own token.
  ThirdPartResult ThirdPartUpload(::vexolt::TransferRequest& req, int retry);
  // The same to the gray group.
  ThirdPartResult ThirdPartGaryUpload(::vexolt::TransferRequest& req, int retry);

 private:
  const config::ConfigStore& cfg_;
  const nameservice::NameContainer& names_;
  GrpcCache& pool_;
  TransferCounters& counters_;
  ConnGauges& gauges_;
  CallCanceller canceller_;
};

}  // namespace vexolt::grpc
