#pragma once
// Helpers shared by the clients of the upstream services.

#include <chrono>
#include <mutex>
#include <set>
#include <string_view>

#include <absl/status/status.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

namespace vexolt::grpc {

// The status of a failed call as an error whose text reads
// "rpc error: code = <Code> desc = <message>".
absl::Status CallError(const ::grpc::Status& s);

// The text of an error, for log lines and result objects.
inline std::string_view ErrText(const absl::Status& s) {
  return std::string_view(s.message().data(), s.message().size());
}

// Calls in progress that a stop may cut short. Once CancelAll() has run, every call in
// progress ends at once as CANCELLED and every later call fails the same way without
// reaching the network. Thread-safe.
class CallCanceller {
 public:
  // Registers ctx for the duration of one call; false when cancelling has begun.
  bool Enter(::grpc::ClientContext* ctx);
  void Leave(::grpc::ClientContext* ctx);
  void CancelAll();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::set<::grpc::ClientContext*> calls_;
};

inline ::grpc::Status CancelledStatus() {
  return ::grpc::Status(::grpc::StatusCode::CANCELLED, "agent stopping");
}

// Runs call(ctx) with a deadline seconds from now. A deadline of 0 seconds or less has
// passed already, so the call fails at once without reaching the network. With a
// canceller, the call can be cut short by its CancelAll().
template <typename Call>
::grpc::Status CallWithin(int seconds, Call&& call, CallCanceller* canceller = nullptr) {
  if (seconds <= 0) return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  if (canceller == nullptr) return call(ctx);
  if (!canceller->Enter(&ctx)) return CancelledStatus();
  ::grpc::Status st = call(ctx);
  canceller->Leave(&ctx);
  return st;
}

}  // namespace vexolt::grpc
