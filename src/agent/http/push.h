#pragma once
// The push routes: local programs hand points to the agent, which forwards them upstream
// at once through the transfer client.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <absl/status/statusor.h>

#include "agent/funcs/metric.h"
#include "agent/grpc/transfer_client.h"
#include "agent/http/router.h"
#include "transfer.pb.h"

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

// Body of "/api/update" that cannot be used: the values mix numbers and text, or the body is
// not an array of points at all (syntax, another type, a field of the wrong type).
enum class UpdateBodyError { kValueNotUnique, kInvalid };

// A decoded "/api/update" body: numeric points, text-valued points, or why neither.
using UpdateBody = std::variant<funcs::Batch, grpc::StringBatch, UpdateBodyError>;

// Decodes a "/api/update" body. Keys match without regard to case, unknown keys are ignored,
// null and absent keys leave the zero value. The body is read as numeric points first; when
// the first type mismatch in document order is a text "Value", it is read again as
// text-valued points. Invalid UTF-8 inside strings is replaced by U+FFFD. Never throws.
UpdateBody DecodeUpdateBody(std::string_view body);

// Decodes a "/api/upload" body: exactly one TransferRequest object, with the same key rules.
// The error names the syntax fault or the first field of the wrong type.
absl::StatusOr<::vexolt::TransferRequest> DecodeTransferRequest(std::string_view body);

// Return codes of "/api/upload" given by the route itself.
inline constexpr int kRetReadBody = 110101;
inline constexpr int kRetFormat = 110102;
inline constexpr int kRetNullField = 110103;
inline constexpr int kRetEndpointChar = 110110;
inline constexpr int kRetMetricName = 110111;
inline constexpr int kRetTimestamp = 110112;
inline constexpr int kRetTags = 110113;

// Checks the points of a pushed request in order; 0 when all pass, else the return code
// of the first failure. Message text of a return code: UploadMessage.
int ValidateUploadPoints(const ::vexolt::TransferRequest& req);
std::string_view UploadMessage(int ret_code);

// The handlers behind the routes (called by the router; exposed for tests).
Response Update(const PushDeps& deps, const Request& r);
Response Upload(const PushDeps& deps, const Request& r);

// Mounts POST "/api/update" and POST "/api/upload" (open to every peer, run on a worker).
void AddPushRoutes(Router& router, PushDeps deps);

}  // namespace vexolt::http
