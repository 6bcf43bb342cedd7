/*
 * Maps a failed gRPC status to an absl error with a readable code name. It also tracks client
 * contexts in flight so one CancelAll can cancel them all. Enter, Leave, CancelAll and Cancelled
 * share one mutex, and cancelled_ only goes from false to true, so every Enter after CancelAll is
 * refused.
 */
#include "agent/grpc/call.h"

#include <fmt/format.h>

namespace vexolt::grpc {
namespace {

// These are the CamelCase names used in the error text. Any code not listed here reads as
// "Unknown".
const char* CodeName(::grpc::StatusCode c) {
  switch (c) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "Canceled";
    case ::grpc::StatusCode::UNKNOWN: return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND: return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED: return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL: return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

bool CallCanceller::Enter(::grpc::ClientContext* ctx) {
  std::lock_guard lk(mu_);
  // This check runs under the same lock as CancelAll, so a context is either registered before
  // cancelling starts (and then gets TryCancel) or refused.
  if (cancelled_) return false;
  calls_.insert(ctx);
  return true;
}

void CallCanceller::Leave(::grpc::ClientContext* ctx) {
  std::lock_guard lk(mu_);
  calls_.erase(ctx);
}

void CallCanceller::CancelAll() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  // Under the lock, so no context is left while it is being cancelled.
  for (auto* ctx : calls_) ctx->TryCancel();
}

bool CallCanceller::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

absl::Status CallError(const ::grpc::Status& s) {
  // absl and gRPC number their canonical codes alike, so the integer carries across. For example,
  // DEADLINE_EXCEEDED with message "slow" becomes kDeadlineExceeded with text "rpc error: code =
  // DeadlineExceeded desc = slow".
  auto code = static_cast<absl::StatusCode>(static_cast<int>(s.error_code()));
  // An absl::Status built with kOk drops its message and reads as success, so an OK input is
  // reported as kUnknown to stay an error.
  if (code == absl::StatusCode::kOk) code = absl::StatusCode::kUnknown;
  return absl::Status(code, fmt::format("rpc error: code = {} desc = {}", CodeName(s.error_code()),
                                        s.error_message()));
}

}  // namespace vexolt::grpc
